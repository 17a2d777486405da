// asset_packer --input DIR --output FILE.cpp --symbol NAME [--depfile FILE]
//
// Walks DIR, compresses every file as one Brotli stream (identical contents
// share one stream), hashes the scripts, builds the perfect-hash index and
// writes a C++ source defining `const tavori::AssetTable& tavori::NAME()`.
// The output depends only on the files' paths and bytes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "assets/detail/asset_index.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path input;
    fs::path output;
    std::string symbol;
    fs::path depfile;
    int quality = BROTLI_MAX_QUALITY;
};

struct File {
    std::string path;  // "/a/b.js"
    fs::path source;
    std::string bytes;
    std::size_t blob = 0;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "asset_packer: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.good() && !in.eof()) die("cannot read " + p.string());
    return s.str();
}

std::string compress(const std::string& bytes, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("compression failed");
    out.resize(size);
    return out;
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A C++ string literal of arbitrary bytes, split over lines.
void write_literal(std::ostream& out, std::string_view bytes) {
    out << "\n    \"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 100) {
            out << "\"\n    \"";
            column = 0;
        }
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            column += 1;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out << buf;
            column += 4;
        }
    }
    out << "\"";
}

std::string depfile_escape(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == ' ' || c == '\\' || c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--input")
            o.input = value();
        else if (a == "--output")
            o.output = value();
        else if (a == "--symbol")
            o.symbol = value();
        else if (a == "--depfile")
            o.depfile = value();
        else if (a == "--quality")
            o.quality = std::stoi(value());
        else
            die("unknown argument " + a);
    }
    if (o.input.empty() || o.output.empty() || o.symbol.empty())
        die("usage: asset_packer --input DIR --output FILE.cpp --symbol NAME [--depfile FILE]");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    if (!fs::is_directory(opt.input)) die(opt.input.string() + " is not a folder");

    std::vector<File> files;
    std::vector<fs::path> folders{opt.input};
    for (auto it = fs::recursive_directory_iterator(
             opt.input, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) {
            folders.push_back(it->path());
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::string rel = it->path().lexically_relative(opt.input).generic_string();
        files.push_back(File{"/" + rel, it->path(), read_file(it->path()), 0});
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.path < b.path; });
    std::sort(folders.begin(), folders.end());

    // One stream per distinct content.
    std::vector<std::string> blobs;
    std::map<std::string, std::size_t> blob_of_content;
    for (File& f : files) {
        auto [it, fresh] = blob_of_content.try_emplace(f.bytes, blobs.size());
        if (fresh) blobs.push_back(compress(f.bytes, opt.quality));
        f.blob = it->second;
    }

    std::vector<std::string> paths;
    std::vector<std::string> script_hashes;
    for (const File& f : files) {
        paths.push_back(f.path);
        if (f.path.ends_with(".js"))
            script_hashes.push_back("'sha256-" + base64(sha256(f.bytes)) + "'");
    }
    auto index = tavori::detail::build_asset_index(paths);
    if (!index) die(index.error().message);

    std::ostringstream out;
    out << "// Generated by asset_packer from the web content folder. Do not edit.\n"
           "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
           "#include \"assets/asset_table.h\"\n\n"
           "namespace tavori {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
    std::size_t content = 0, stored = 0;
    for (std::size_t b = 0; b < blobs.size(); ++b) {
        out << "constexpr std::string_view blob" << b << " =";
        write_literal(out, blobs[b]);
        out << "sv;\n\n";
        stored += blobs[b].size();
    }
    out << "constexpr AssetEntry entries[] = {\n";
    for (const File& f : files) {
        out << "    {";
        write_literal(out, f.path);
        out << "sv, blob" << f.blob << ", " << f.bytes.size() << "u},\n";
        content += f.bytes.size();
    }
    if (files.empty()) out << "    {},\n";
    out << "};\n\nconstexpr std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) out << "    \"" << h << "\"sv,\n";
    if (script_hashes.empty()) out << "    \"\"sv,\n";
    out << "};\n\nconstexpr std::uint32_t displacements[] = {";
    for (std::size_t i = 0; i < index->displacements.size(); ++i)
        out << (i % 16 ? " " : "\n    ") << index->displacements[i] << "u,";
    out << "\n};\n\nconstexpr std::uint32_t slots[] = {";
    for (std::size_t i = 0; i < index->slots.size(); ++i)
        out << (i % 16 ? " " : "\n    ") << index->slots[i] << "u,";
    out << "\n};\n\n}  // namespace\n\n"
        << "// " << files.size() << " entries, " << content << " bytes stored as " << stored
        << " compressed bytes.\n"
        << "const AssetTable& " << opt.symbol << "() {\n"
        << "    static constexpr AssetTable table{\n"
        << "        std::span<const AssetEntry>(entries, " << files.size() << "),\n"
        << "        std::span<const std::string_view>(script_hashes, " << script_hashes.size()
        << "),\n"
        << "        {},\n"
        << "        AssetIndex{displacements, slots},\n"
        << "    };\n    return table;\n}\n\n}  // namespace tavori\n";

    // Write only when changed, so a rebuild that changes nothing compiles nothing.
    const std::string text = out.str();
    std::error_code ec;
    if (!(fs::exists(opt.output, ec) && read_file(opt.output) == text)) {
        fs::path tmp = opt.output;
        tmp += ".tmp";
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << text;
            if (!f) die("cannot write " + tmp.string());
        }
        fs::rename(tmp, opt.output);
    }
    if (!opt.depfile.empty()) {
        std::ofstream d(opt.depfile, std::ios::trunc);
        d << depfile_escape(fs::absolute(opt.output).string()) << ":";
        for (const auto& p : folders) d << " \\\n  " << depfile_escape(fs::absolute(p).string());
        for (const File& f : files)
            d << " \\\n  " << depfile_escape(fs::absolute(f.source).string());
        d << "\n";
        if (!d) die("cannot write " + opt.depfile.string());
    }
    return 0;
}
