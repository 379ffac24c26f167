/*
 * Checks the page files embedded in the program through their public table, without a server.
 * Every entry is unpacked with zlib, every listed key is looked up, and near misses must find
 * nothing. The last test follows the links from the page to its script and stylesheet and on to
 * the fonts, then compares the paths it gathered with the whole table.
 */
#include "frontend/files.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// Inflates one complete gzip member; an empty optional when it is not one.
std::optional<std::string> gunzip(std::span<const std::uint8_t> in) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so raw deflate or
    // zlib data fails.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    // Each round empties the buffer into `out`. Input that stops early ends the loop too: with no
    // progress possible, `inflate` returns `Z_BUF_ERROR`, not `Z_OK`.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    // Bytes left after the end of the stream, such as a second member, also count as failure.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    // Placed before the check so that zlib's state is released on both paths.
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
}

std::string file(std::string_view path) {
    const auto* e =
        frontend::embedded_files().get(std::string(frontend::serve_path_prefix) + std::string(path));
    // A missing file, a damaged one and an empty one all give an empty string, so callers test for
    // emptiness.
    if (e == nullptr) return {};
    return gunzip(e->bytes).value_or("");
}

TEST(EmbeddedFiles, EveryEntryIsOneGzipMemberUnderThePrefix) {
    const auto list = frontend::embedded_file_list();
    // The loop below would pass without checking anything if the list were empty.
    ASSERT_FALSE(list.empty());
    for (const auto& e : list) {
        SCOPED_TRACE(std::string(e.key));
        EXPECT_TRUE(e.key.starts_with(frontend::serve_path_prefix));
        EXPECT_EQ(e.compression, frontdesk::Compression::Gzip);
        auto raw = gunzip(e.bytes);
        ASSERT_TRUE(raw.has_value());
        EXPECT_FALSE(raw->empty());
    }
}

TEST(EmbeddedFiles, LookupFindsEveryKeyAndNothingElse) {
    for (const auto& e : frontend::embedded_file_list()) {
        const auto* found = frontend::embedded_files().get(e.key);
        ASSERT_NE(found, nullptr) << e.key;
        // A perfect hash can lead to a slot that holds another key, so a non-null result alone
        // proves little.
        EXPECT_EQ(found->key, e.key);
    }
    const std::string prefix(frontend::serve_path_prefix);
    // Near misses of a real key: other letter case, one character less or more, prefix missing or
    // preceded by a slash. The last has an explicit length of 11 to keep the NUL after the 10
    // characters of the name, which a comparison of C strings would overlook.
    const std::vector<std::string> misses{std::string(),
                                          prefix,
                                          prefix + "INDEX.html",
                                          prefix + "index.htm",
                                          prefix + "index.html/",
                                          "index.html",
                                          "/" + prefix + "index.html",
                                          prefix + "static//css",
                                          prefix + std::string("index.html\0", 11)};
    for (const auto& miss : misses) {
        EXPECT_EQ(frontend::embedded_files().get(miss), nullptr) << miss;
    }
}

// The page, the manifest and the stylesheet name each other by content-hashed paths:
// every path they mention must be in the table, and the table holds nothing else
// but the cache worker.
TEST(EmbeddedFiles, PagesReferToFilesThatAreInTheTable) {
    const std::string index = file("index.html");
    ASSERT_FALSE(index.empty());
    EXPECT_THAT(index, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(index, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(index, HasSubstr("content=\"width=device-width, initial-scale=1\""));
    EXPECT_THAT(index, HasSubstr("<title>Orvale</title>"));
    EXPECT_THAT(index, HasSubstr("<div id=\"root\"></div>"));

    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(index, m, std::regex(R"re(href="/(static/css/main\.[0-9a-f]{8}\.css)")re")));
    // Copied out at once, because the next search overwrites `m`.
    const std::string css_path = m[1];
    ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re(src="/(static/js/main\.[0-9a-f]{8}\.js)")re")));
    const std::string js_path = m[1];
    EXPECT_FALSE(file(js_path).empty());
    const std::string css = file(css_path);
    ASSERT_FALSE(css.empty());

    const std::string manifest = file("asset-manifest.json");
    EXPECT_THAT(manifest, HasSubstr("\"/" + css_path + "\""));
    EXPECT_THAT(manifest, HasSubstr("\"/" + js_path + "\""));

    std::set<std::string> fonts;
    const std::regex font_url(R"re(url\("\.\./media/([A-Za-z-]+\.[0-9a-f]{8}\.ttf)"\))re");
    for (auto it = std::sregex_iterator(css.begin(), css.end(), font_url); it != std::sregex_iterator();
         ++it) {
        // The stylesheet lies in `static/css/`, so its `../media/x.ttf` means
        // `static/media/x.ttf`. The set merges fonts that are named more than once.
        fonts.insert("static/media/" + (*it)[1].str());
    }
    EXPECT_EQ(fonts.size(), 4u);
    for (const auto& f : fonts) EXPECT_FALSE(file(f).empty()) << f;

    std::set<std::string> expected{"index.html", "asset-manifest.json", "service-worker.js", js_path,
                                   css_path};
    expected.insert(fonts.begin(), fonts.end());
    std::set<std::string> actual;
    for (const auto& e : frontend::embedded_file_list()) {
        actual.insert(std::string(e.key.substr(frontend::serve_path_prefix.size())));
    }
    // Comparing whole sets catches both a path that is named but not embedded and an embedded file
    // that nothing accounts for.
    EXPECT_EQ(actual, expected);
    // Nothing is loaded from elsewhere.
    for (const auto& text : {index, css}) EXPECT_THAT(text, ::testing::Not(HasSubstr("http")));
}

}  // namespace
