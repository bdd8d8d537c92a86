/*
 * Computes an MD5 digest of bytes taken from memory, from an input stream or from a C file. update
 * adds the input's length to a bit count, keeps any partial block in buffer, and runs transform on
 * each complete 64-byte block to fold it into the four state words. finalize pads the message with
 * its bit length, writes state into digest and marks the context finished; after that, update and
 * finalize only report misuse to std::cerr. hex_digest and raw_digest give the digest only once
 * the context is finalized, and return new[] arrays that the caller must delete[].
 */
#include "md5/MD5.h"

#include <cstring>

namespace
{

// Bytes read from a stream or a file per call to the buffer update.
const unsigned int kReadBlock = 1024;

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Every shift passed from transform is between 4 and 23, so neither shift here reaches 32.
inline uint32_t RotateLeft(uint32_t i_value, unsigned int i_bits)
{
    return (i_value << i_bits) | (i_value >> (32 - i_bits));
}

// One operation of a round: a = b + ((a + f(b, c, d) + x + t) <<< s).
template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned int s,
                 uint32_t t)
{
    a = b + RotateLeft(a + Round(b, c, d) + x + t, s);
}

// Callers return right after reporting, leaving the context unchanged.
void ReportMisuse(const char* i_message)
{
    std::cerr << i_message << std::endl;
}

const char* const kUpdateFinalized = "MD5::update:  Can't update a finalized digest!";

} // namespace

MD5::MD5()
{
    init();
}

// The stream and file constructors digest all the input and finalize at once, so hex_digest works
// straight away.
MD5::MD5(std::istream& stream)
{
    init();
    update(stream);
    finalize();
}

MD5::MD5(std::ifstream& stream)
{
    init();
    update(stream);
    finalize();
}

MD5::MD5(FILE* file)
{
    init();
    update(file);
    finalize();
}

// count is the message length in bits, low word first; buffer holds the bytes of a block not yet
// complete.
void MD5::init()
{
    finalized = 0;
    count[0] = 0;
    count[1] = 0;
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    std::memset(buffer, 0, sizeof(buffer));
    std::memset(digest, 0, sizeof(digest));
}

void MD5::update(const unsigned char* input, unsigned int input_length)
{
    if (finalized)
    {
        ReportMisuse(kUpdateFinalized);
        return;
    }
    if (input_length == 0)
        return;

    // Bytes already waiting in buffer: the byte count modulo 64. After 100 bytes, count[0] is 800,
    // 800 >> 3 is 100, and 100 & 63 is 36.
    unsigned int l_index = (count[0] >> 3) & 0x3F;

    // The bit count is kept modulo 2^64 in two words.
    const uint32_t l_lowBits = uint32_t(input_length) << 3;
    count[0] += l_lowBits;
    // Unsigned addition wrapped exactly when the new low word is smaller than the amount added.
    if (count[0] < l_lowBits)
        ++count[1];
    // The top three bits of the length are the part of length times 8 that does not fit the low
    // word.
    count[1] += uint32_t(input_length) >> 29;

    // With 36 bytes waiting and 100 new: 28 fill the buffer, which is transformed, then one
    // 64-byte block is transformed straight from input (92 consumed), and the last 8 go to
    // buffer[0].
    const unsigned int l_space = 64 - l_index;
    unsigned int l_consumed = 0;
    if (input_length >= l_space)
    {
        std::memcpy(&buffer[l_index], input, l_space);
        transform(buffer);
        for (l_consumed = l_space; input_length - l_consumed >= 64; l_consumed += 64)
            transform(&input[l_consumed]);
        l_index = 0;
    }
    // Input that completes no block only lands in buffer, at the waiting bytes' end.
    std::memcpy(&buffer[l_index], &input[l_consumed], input_length - l_consumed);
}

void MD5::update(std::istream& stream)
{
    unsigned char l_block[kReadBlock];
    // A read that hits the end still reports its partial count through gcount and is digested; a
    // count of zero is ignored by update.
    while (stream.good())
    {
        stream.read(reinterpret_cast<char*>(l_block), kReadBlock);
        update(l_block, static_cast<unsigned int>(stream.gcount()));
    }
}

void MD5::update(std::ifstream& stream)
{
    update(static_cast<std::istream&>(stream));
}

void MD5::update(FILE* file)
{
    if (file == nullptr)
        return;
    unsigned char l_block[kReadBlock];
    std::size_t l_read;
    // A return of zero ends the loop, whether from end of file or an error.
    while ((l_read = std::fread(l_block, 1, kReadBlock, file)) > 0)
        update(l_block, static_cast<unsigned int>(l_read));
    // The file is closed here, so the caller must not use or close it again.
    std::fclose(file);
}

void MD5::finalize()
{
    if (finalized)
    {
        ReportMisuse("MD5::finalize:  Already finalized this digest!");
        return;
    }

    // One 0x80 byte followed by zeros, since the rest of the array is zero-initialized.
    static const unsigned char kPadding[64] = {0x80};

    // The length is the bit count before padding.
    unsigned char l_bits[8];
    // The length is taken before padding because the padding's own updates advance count.
    encode(l_bits, count, 8);

    const unsigned int l_index = (count[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64 so the 8 length bytes end a block: index 36 takes 20 bytes, 60 takes
    // 60, and 56 takes a full 64.
    const unsigned int l_padLength = (l_index < 56) ? (56 - l_index) : (120 - l_index);
    update(kPadding, l_padLength);
    update(l_bits, 8);

    // After the length block, buffer is empty and state is final; its four words become 16 bytes.
    encode(digest, state, 16);

    // Leave nothing of the input behind in the context.
    std::memset(buffer, 0, sizeof(buffer));
    // From here on, update and finalize refuse to act and the digest getters answer.
    finalized = 1;
}

// 33 chars of lower-case hex with a terminator; on misuse, a one-char empty string, still from
// new[].
char* MD5::hex_digest()
{
    if (!finalized)
    {
        ReportMisuse("MD5::hex_digest:  Can't get digest if you haven't finalized the digest!");
        return new char[1]();
    }
    char* l_text = new char[33];
    for (int l_byte = 0; l_byte < 16; ++l_byte)
        std::snprintf(l_text + l_byte * 2, 3, "%02x", digest[l_byte]);
    l_text[32] = '\0';
    return l_text;
}

// 16 bytes copied from digest; all zero on misuse; the caller delete[]s them.
unsigned char* MD5::raw_digest()
{
    if (!finalized)
    {
        ReportMisuse("MD5::raw_digest:  Can't get digest if you haven't finalized the digest!");
        return new unsigned char[16]();
    }
    unsigned char* l_bytes = new unsigned char[16];
    std::memcpy(l_bytes, digest, 16);
    return l_bytes;
}

// Works on a copy of the context; an unfinalized one prints nothing after reporting misuse.
std::ostream& operator<<(std::ostream& stream, MD5 context)
{
    char* l_text = context.hex_digest();
    stream << l_text;
    delete[] l_text;
    return stream;
}

// Writes each word least significant byte first (0x11223344 gives 44 33 22 11); len must be a
// multiple of 4.
void MD5::encode(unsigned char* output, const uint32_t* input, unsigned int len)
{
    for (unsigned int l_word = 0, l_byte = 0; l_byte < len; ++l_word, l_byte += 4)
    {
        output[l_byte] = static_cast<unsigned char>(input[l_word] & 0xFF);
        output[l_byte + 1] = static_cast<unsigned char>((input[l_word] >> 8) & 0xFF);
        output[l_byte + 2] = static_cast<unsigned char>((input[l_word] >> 16) & 0xFF);
        output[l_byte + 3] = static_cast<unsigned char>((input[l_word] >> 24) & 0xFF);
    }
}

// The inverse of encode: every four bytes, least significant first, form one word.
void MD5::decode(uint32_t* output, const unsigned char* input, unsigned int len)
{
    for (unsigned int l_word = 0, l_byte = 0; l_byte < len; ++l_word, l_byte += 4)
    {
        output[l_word] = uint32_t(input[l_byte]) | (uint32_t(input[l_byte + 1]) << 8)
                         | (uint32_t(input[l_byte + 2]) << 16)
                         | (uint32_t(input[l_byte + 3]) << 24);
    }
}

// Folds one 64-byte block into state.
void MD5::transform(const unsigned char* block)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t l_x[16];
    decode(l_x, block, 64);

    // Round 1
    Step<F>(a, b, c, d, l_x[0], 7, 0xd76aa478u);
    // For steps i = 0 to 15, round 1 takes the words in order, round 2 at (1 + 5i) mod 16, round 3
    // at (5 + 3i) mod 16 and round 4 at 7i mod 16; each step updates a, d, c, b in turn, and sums
    // wrap modulo 2^32.
    Step<F>(d, a, b, c, l_x[1], 12, 0xe8c7b756u);
    Step<F>(c, d, a, b, l_x[2], 17, 0x242070dbu);
    Step<F>(b, c, d, a, l_x[3], 22, 0xc1bdceeeu);
    Step<F>(a, b, c, d, l_x[4], 7, 0xf57c0fafu);
    Step<F>(d, a, b, c, l_x[5], 12, 0x4787c62au);
    Step<F>(c, d, a, b, l_x[6], 17, 0xa8304613u);
    Step<F>(b, c, d, a, l_x[7], 22, 0xfd469501u);
    Step<F>(a, b, c, d, l_x[8], 7, 0x698098d8u);
    Step<F>(d, a, b, c, l_x[9], 12, 0x8b44f7afu);
    Step<F>(c, d, a, b, l_x[10], 17, 0xffff5bb1u);
    Step<F>(b, c, d, a, l_x[11], 22, 0x895cd7beu);
    Step<F>(a, b, c, d, l_x[12], 7, 0x6b901122u);
    Step<F>(d, a, b, c, l_x[13], 12, 0xfd987193u);
    Step<F>(c, d, a, b, l_x[14], 17, 0xa679438eu);
    Step<F>(b, c, d, a, l_x[15], 22, 0x49b40821u);

    // Round 2
    Step<G>(a, b, c, d, l_x[1], 5, 0xf61e2562u);
    Step<G>(d, a, b, c, l_x[6], 9, 0xc040b340u);
    Step<G>(c, d, a, b, l_x[11], 14, 0x265e5a51u);
    Step<G>(b, c, d, a, l_x[0], 20, 0xe9b6c7aau);
    Step<G>(a, b, c, d, l_x[5], 5, 0xd62f105du);
    Step<G>(d, a, b, c, l_x[10], 9, 0x02441453u);
    Step<G>(c, d, a, b, l_x[15], 14, 0xd8a1e681u);
    Step<G>(b, c, d, a, l_x[4], 20, 0xe7d3fbc8u);
    Step<G>(a, b, c, d, l_x[9], 5, 0x21e1cde6u);
    Step<G>(d, a, b, c, l_x[14], 9, 0xc33707d6u);
    Step<G>(c, d, a, b, l_x[3], 14, 0xf4d50d87u);
    Step<G>(b, c, d, a, l_x[8], 20, 0x455a14edu);
    Step<G>(a, b, c, d, l_x[13], 5, 0xa9e3e905u);
    Step<G>(d, a, b, c, l_x[2], 9, 0xfcefa3f8u);
    Step<G>(c, d, a, b, l_x[7], 14, 0x676f02d9u);
    Step<G>(b, c, d, a, l_x[12], 20, 0x8d2a4c8au);

    // Round 3
    Step<H>(a, b, c, d, l_x[5], 4, 0xfffa3942u);
    Step<H>(d, a, b, c, l_x[8], 11, 0x8771f681u);
    Step<H>(c, d, a, b, l_x[11], 16, 0x6d9d6122u);
    Step<H>(b, c, d, a, l_x[14], 23, 0xfde5380cu);
    Step<H>(a, b, c, d, l_x[1], 4, 0xa4beea44u);
    Step<H>(d, a, b, c, l_x[4], 11, 0x4bdecfa9u);
    Step<H>(c, d, a, b, l_x[7], 16, 0xf6bb4b60u);
    Step<H>(b, c, d, a, l_x[10], 23, 0xbebfbc70u);
    Step<H>(a, b, c, d, l_x[13], 4, 0x289b7ec6u);
    Step<H>(d, a, b, c, l_x[0], 11, 0xeaa127fau);
    Step<H>(c, d, a, b, l_x[3], 16, 0xd4ef3085u);
    Step<H>(b, c, d, a, l_x[6], 23, 0x04881d05u);
    Step<H>(a, b, c, d, l_x[9], 4, 0xd9d4d039u);
    Step<H>(d, a, b, c, l_x[12], 11, 0xe6db99e5u);
    Step<H>(c, d, a, b, l_x[15], 16, 0x1fa27cf8u);
    Step<H>(b, c, d, a, l_x[2], 23, 0xc4ac5665u);

    // Round 4
    Step<I>(a, b, c, d, l_x[0], 6, 0xf4292244u);
    Step<I>(d, a, b, c, l_x[7], 10, 0x432aff97u);
    Step<I>(c, d, a, b, l_x[14], 15, 0xab9423a7u);
    Step<I>(b, c, d, a, l_x[5], 21, 0xfc93a039u);
    Step<I>(a, b, c, d, l_x[12], 6, 0x655b59c3u);
    Step<I>(d, a, b, c, l_x[3], 10, 0x8f0ccc92u);
    Step<I>(c, d, a, b, l_x[10], 15, 0xffeff47du);
    Step<I>(b, c, d, a, l_x[1], 21, 0x85845dd1u);
    Step<I>(a, b, c, d, l_x[8], 6, 0x6fa87e4fu);
    Step<I>(d, a, b, c, l_x[15], 10, 0xfe2ce6e0u);
    Step<I>(c, d, a, b, l_x[6], 15, 0xa3014314u);
    Step<I>(b, c, d, a, l_x[13], 21, 0x4e0811a1u);
    Step<I>(a, b, c, d, l_x[4], 6, 0xf7537e82u);
    Step<I>(d, a, b, c, l_x[11], 10, 0xbd3af235u);
    Step<I>(c, d, a, b, l_x[2], 15, 0x2ad7d2bbu);
    Step<I>(b, c, d, a, l_x[9], 21, 0xeb86d391u);

    // Adding rather than assigning chains the blocks, so each result depends on every block before
    // it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
