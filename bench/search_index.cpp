// Search answering over a 100k-file share: 10k search texts through ProcessSearch
// (replies built and compressed, then captured instead of sent), against a linear
// scan of the same names and against an inverted index (token to sorted file ids,
// intersected) built here from the same tokens. Hostile searches follow, each
// against the linear scan of one word: a word that every file holds, a text of
// 40,000 "-" words that every file must be tested against, and "music -mp3 -flac
// -jpg", whose word every file holds and whose three exclusions drop every file.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "data/Log.h"
#include "shares/SearchParser.h"

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    std::string Lower(std::string i_text)
    {
        for (char& l_char : i_text)
            if (l_char >= 'A' && l_char <= 'Z')
                l_char = char(l_char - 'A' + 'a');
        return i_text;
    }

    struct File
    {
        std::string m_path; // lower-cased folder + "\" + name
        std::string m_name;
    };

    // Files that a parsed search hits, at most 201, tested one file at a time.
    std::size_t LinearHits(const std::vector<File>& i_files, const SearchParser& i_parser)
    {
        std::size_t l_hits = 0;
        for (const File& l_file : i_files)
        {
            bool l_hit = !i_parser.GetIncludedTokenSet().empty();
            for (const std::string& l_token : i_parser.GetIncludedTokenSet())
                l_hit = l_hit && l_file.m_path.find(l_token) != std::string::npos;
            for (const std::string& l_token : i_parser.GetExcludedTokenSet())
                l_hit = l_hit && l_file.m_name.find(l_token) == std::string::npos;
            for (const std::string& l_token : i_parser.GetIncludedPartTokenSet())
                l_hit = l_hit && l_file.m_name.find(l_token) != std::string::npos;
            l_hits += l_hit ? 1 : 0;
        }
        return l_hits;
    }

    typedef std::map<std::string, std::vector<unsigned int>> Index;

    std::size_t IndexHits(const Index& i_index, const std::vector<File>& i_files, const SearchParser& i_parser)
    {
        std::vector<const std::vector<unsigned int>*> l_lists;
        for (const std::string& l_token : i_parser.GetIncludedTokenSet())
        {
            Index::const_iterator l_entry = i_index.find(l_token);
            if (l_entry == i_index.end())
                return 0;
            l_lists.push_back(&l_entry->second);
        }
        if (l_lists.empty())
            return 0;
        std::sort(l_lists.begin(), l_lists.end(), [](auto ip_a, auto ip_b) { return ip_a->size() < ip_b->size(); });
        std::vector<unsigned int> l_ids = *l_lists.front();
        for (std::size_t l_index = 1; l_index < l_lists.size(); ++l_index)
        {
            std::vector<unsigned int> l_common;
            std::set_intersection(l_ids.begin(), l_ids.end(), l_lists[l_index]->begin(), l_lists[l_index]->end(),
                                  std::back_inserter(l_common));
            l_ids.swap(l_common);
        }
        std::size_t l_hits = 0;
        for (unsigned int l_id : l_ids)
        {
            const std::string& l_name = i_files[l_id].m_name;
            bool l_hit = true;
            for (const std::string& l_token : i_parser.GetExcludedTokenSet())
                l_hit = l_hit && l_name.find(l_token) == std::string::npos;
            for (const std::string& l_token : i_parser.GetIncludedPartTokenSet())
                l_hit = l_hit && l_name.find(l_token) != std::string::npos;
            l_hits += l_hit ? 1 : 0;
        }
        return l_hits;
    }

    // Texts as users type them: one to three words of the collection's vocabulary,
    // lower-cased, sometimes a track number, an exclusion or a part of a name.
    std::vector<std::string> SearchTexts(std::size_t i_count)
    {
        std::vector<std::string> l_texts;
        for (unsigned int l_index = 0; l_index < i_count; ++l_index)
        {
            std::string l_text = Lower(Words(l_index * 7919 + 1, 1 + l_index % 3));
            switch (l_index % 5)
            {
            case 1:
                l_text += " " + Number(l_index % 20 + 1);
                break;
            case 2:
                l_text += " -" + Words(l_index * 31 + 5, 1);
                break;
            case 3:
                l_text += " *" + Lower(Words(l_index * 13 + 3, 1)).substr(1, 3);
                break;
            default:
                break;
            }
            l_texts.push_back(l_text);
        }
        return l_texts;
    }

    void Report(const char* ip_what, double i_milliseconds, const char* ip_baseline, double i_baselineMilliseconds)
    {
        std::printf("%-34s / %-28s ratio %8.4f\n", ip_what, ip_baseline, i_milliseconds / i_baselineMilliseconds);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    SetLogFolder(QDir::tempPath() + "/search_index_bench_no_logs");

    const unsigned int l_fileCount = 100000;
    SharesBench::Engine l_engine;
    SharedFoldersManager& l_manager = *l_engine.mp_shares;
    SetSetting("username", "bench");
    std::size_t l_replies = 0;
    l_manager.SetReplySender([&l_replies](const std::string&, MemStream&) { ++l_replies; });
    const FileInfoMap l_list = MakeShareList(l_fileCount);
    SharesBench::AddShare(l_list);

    std::vector<File> l_files;
    Index l_index;
    for (const auto& l_folder : l_list)
    {
        std::string l_folderPath = l_folder.first;
        std::replace(l_folderPath.begin(), l_folderPath.end(), '\\', '/');
        for (const FileInfo& l_info : l_folder.second)
        {
            const unsigned int l_id = static_cast<unsigned int>(l_files.size());
            l_files.push_back({Lower(l_folderPath + "\\" + l_info.m_name), l_info.m_name});
            for (const std::string& l_token : SharedFoldersManager::GetSearchTokens(l_files.back().m_path))
            {
                std::vector<unsigned int>& l_ids = l_index[l_token];
                if (l_ids.empty() || l_ids.back() != l_id)
                    l_ids.push_back(l_id);
            }
        }
    }

    const std::vector<std::string> l_texts = SearchTexts(10000);
    std::vector<SearchParser> l_parsed(l_texts.size());
    for (std::size_t l_text = 0; l_text < l_texts.size(); ++l_text)
        l_parsed[l_text].SetSearchText(l_texts[l_text]);

    // ProcessSearch answers 1 to 200 hits; the other two must agree on which texts
    // those are.
    std::size_t l_indexAnswered = 0;
    for (const SearchParser& l_parser : l_parsed)
    {
        const std::size_t l_hits = IndexHits(l_index, l_files, l_parser);
        l_indexAnswered += l_hits >= 1 && l_hits <= 200 ? 1 : 0;
    }

    const double l_process = BestTime(3, [&] {
        l_replies = 0;
        for (std::size_t l_text = 0; l_text < l_texts.size(); ++l_text)
            l_manager.ProcessSearch("seeker", static_cast<quint32>(l_text), l_texts[l_text]);
    });
    if (l_replies != l_indexAnswered)
    {
        std::fprintf(stderr, "%zu replies, the index answers %zu\n", l_replies, l_indexAnswered);
        return 1;
    }
    const double l_indexed = BestTime(3, [&] {
        std::size_t l_hits = 0;
        for (const SearchParser& l_parser : l_parsed)
            l_hits += IndexHits(l_index, l_files, l_parser);
        DoNotOptimize(&l_hits);
    });
    // The linear scan is far slower: 200 of the texts stand for all of them.
    const std::size_t l_sample = 200;
    const double l_linear = BestTime(2, [&] {
        std::size_t l_hits = 0;
        for (std::size_t l_text = 0; l_text < l_sample; ++l_text)
            l_hits += LinearHits(l_files, l_parsed[l_text * (l_parsed.size() / l_sample)]);
        DoNotOptimize(&l_hits);
    }) * double(l_texts.size()) / double(l_sample);

    std::printf("%u files, %zu search texts, %zu answered\n", l_fileCount, l_texts.size(), l_replies);
    Report("ProcessSearch", l_process, "linear scan of the names", l_linear);
    Report("ProcessSearch", l_process, "inverted index", l_indexed);

    // Hostile texts, each against one linear pass over the names for one word.
    SearchParser l_oneWord;
    l_oneWord.SetSearchText("music");
    const double l_onePass = BestTime(5, [&] { DoNotOptimize(reinterpret_cast<void*>(LinearHits(l_files, l_oneWord))); });

    const double l_broad = BestTime(5, [&] { l_manager.ProcessSearch("seeker", 1, "music"); });
    Report("a word of every file", l_broad, "one linear pass", l_onePass);

    // 40,000 exclusions that no name holds, sorted before the three that every name
    // holds one of: each file is tested against all of them before it drops out.
    std::string l_hostile = "music";
    for (int l_word = 0; l_word < 40000; ++l_word)
        l_hostile += " -!" + std::to_string(l_word);
    l_hostile += " -mp3 -flac -jpg";
    l_replies = 0;
    const double l_excluded = BestTime(3, [&] { l_manager.ProcessSearch("seeker", 2, l_hostile); });
    if (l_replies != 0)
        return 1;
    Report("40,000 exclusions", l_excluded, "one linear pass", l_onePass);
    // The same drop of every file by three words: what the 40,000 add.
    const double l_three = BestTime(3, [&] { l_manager.ProcessSearch("seeker", 2, "music -mp3 -flac -jpg"); });
    if (l_replies != 0)
        return 1;
    Report("40,000 exclusions", l_excluded, "the same with 3 exclusions", l_three);
    // Every file a candidate, every one dropped by its name: the whole cost of
    // looking at each candidate once.
    Report("every file excluded (3 words)", l_three, "one linear pass", l_onePass);
    // The first such search after the shares changed: whatever search answering
    // keeps beside the graph is built again then.
    std::string l_folderPath = FolderName(0);
    std::replace(l_folderPath.begin(), l_folderPath.end(), '\\', '/');
    ItemPtr l_someFolder = d.GetType("shared_file_folder")->HasItem(l_folderPath);
    if (l_someFolder.IsNull())
        return 1;
    l_replies = 0;
    const double l_afterChange = Best(3, [&] {
        ItemPtr l_file = l_someFolder.NewItem("shared_file");
        l_file.Connect(d.GetType("shared_file_name")->GetItem("added.mp3"));
        l_manager.TokenizeSharedFile(l_file);
        l_file.Remove();
        return Time([&] { l_manager.ProcessSearch("seeker", 2, "music -mp3 -flac -jpg"); });
    });
    if (l_replies != 0)
        return 1;
    Report("the same, first after a change", l_afterChange, "one linear pass", l_onePass);
    return 0;
}
