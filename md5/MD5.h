#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>

// The RFC 1321 message digest, fed in pieces, read as 16 raw bytes or as 32
// lower-case hexadecimal digits. The login hashes the user name followed by the
// password with it:
//   MD5 l_md5; l_md5.update(bytes, length); l_md5.finalize();
//   char* l_hex = l_md5.hex_digest(); ... delete[] l_hex;
// Misuse (feeding or finalizing twice, reading before finalizing) is reported on
// standard error and changes nothing.
class MD5
{
public:
    MD5();
    // These read their whole input and finalize: the digest is ready at once.
    explicit MD5(std::istream& stream);
    explicit MD5(std::ifstream& stream);
    // Takes the file over and closes it.
    explicit MD5(FILE* file);

    void update(const unsigned char* input, unsigned int input_length);
    // Reads in blocks of up to 1024 bytes while the stream is good.
    void update(std::istream& stream);
    void update(std::ifstream& stream);
    // Reads to the end, then closes the file: the caller hands it over.
    void update(FILE* file);

    void finalize();

    // Newly allocated; the caller frees the result with delete[]. Before
    // finalizing, hex_digest gives an empty text and raw_digest 16 zero bytes.
    char* hex_digest();
    unsigned char* raw_digest();

private:
    void init();
    void transform(const unsigned char* block);

    static void encode(unsigned char* output, const uint32_t* input, unsigned int len);
    static void decode(uint32_t* output, const unsigned char* input, unsigned int len);

    uint32_t state[4];
    uint32_t count[2];        // bits so far, modulo 2^64, low word first
    unsigned char buffer[64]; // input not yet transformed
    unsigned char digest[16];
    unsigned char finalized;
};

// Writes the hexadecimal digest of the context (nothing before it is finalized).
std::ostream& operator<<(std::ostream& stream, MD5 context);
