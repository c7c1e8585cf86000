// Build-time tool: turns a folder of files into a table compiled into the
// executable. Every file is Brotli-compressed; the compressed bytes go into one
// blob that an assembly file pulls in with `.incbin` (so the compiler never
// parses megabytes of literals), and a small C++ file describes the entries.
//
// Usage:
//   embed_assets --function NAME --out DIR/STEM [--quality Q] [--depfile FILE]
//                ROOT [FALLBACK_ROOT...]
//
// The first ROOT that is a folder holding "index.html" is embedded (a later
// root is the placeholder used before the interface has been built); when the
// last root is given it is used even without "index.html". NAME is the
// qualified function that returns the table (e.g. lib::interface_assets).
// Writes STEM.cpp, STEM.S and STEM.bin, each only when its content changes,
// so that an unchanged interface recompiles nothing. The depfile names every
// file read and every folder walked, so adding or removing a file reruns the
// tool.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  fs::path source;
  std::string raw;
  std::string packed;
  std::size_t offset = 0;
};

struct Options {
  std::string function;
  fs::path out_stem;
  fs::path depfile;
  int quality = 11;
  std::vector<fs::path> roots;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--function")
      options.function = next();
    else if (arg == "--out")
      options.out_stem = next();
    else if (arg == "--depfile")
      options.depfile = next();
    else if (arg == "--quality")
      options.quality = std::stoi(next());
    else
      options.roots.emplace_back(arg);
  }
  if (options.function.empty() || options.out_stem.empty() || options.roots.empty())
    fail("usage: embed_assets --function NAME --out STEM [--quality Q] [--depfile FILE] ROOT...");
  return options;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes only when the content differs, keeping the old time stamp otherwise.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) == content.size() && read_file(path) == content) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write " + path.string());
}

fs::path choose_root(const std::vector<fs::path>& roots, std::vector<fs::path>& watched) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const bool last = i + 1 == roots.size();
    std::error_code ec;
    if (fs::is_regular_file(roots[i] / "index.html", ec) || (last && fs::is_directory(roots[i], ec))) return roots[i];
    // A root that is missing now may appear later: watch what would change then.
    watched.push_back(fs::is_directory(roots[i], ec) ? roots[i] : roots[i].parent_path());
  }
  fail("no folder to embed among the roots given");
}

std::vector<Entry> collect(const fs::path& root, std::vector<fs::path>& watched) {
  std::vector<Entry> entries;
  watched.push_back(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      watched.push_back(it->path());
      continue;
    }
    if (!it->is_regular_file()) continue;
    Entry entry;
    entry.source = it->path();
    entry.key = "/" + fs::relative(it->path(), root).generic_string();
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

std::string compress(const std::string& raw, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  const int window = BROTLI_DEFAULT_WINDOW;
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("brotli could not compress a file");
  out.resize(size);
  return out;
}

void compress_all(std::vector<Entry>& entries, int quality) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      entries[i].raw = read_file(entries[i].source);
      entries[i].packed = compress(entries[i].raw, quality);
    }
  };
  const unsigned count = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

// A C++ string literal for a key (keys are paths; escape anything unusual).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string symbol_for(const std::string& function) {
  std::string out = "corvantis_blob_";
  for (char c : function) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string make_cpp(const Options& options, const std::vector<Entry>& entries, const std::string& symbol,
                     const fs::path& root) {
  const auto split = options.function.rfind("::");
  const std::string ns = split == std::string::npos ? "" : options.function.substr(0, split);
  const std::string name = split == std::string::npos ? options.function : options.function.substr(split + 2);
  std::ostringstream cpp;
  cpp << "// Generated by embed_assets from " << root.generic_string() << "; do not edit.\n"
      << "#include \"lib/assets.hpp\"\n\n"
      << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
      << "namespace {\n"
      << "constexpr lib::AssetEntry kEntries[] = {\n";
  for (const auto& e : entries)
    cpp << "    {" << literal(e.key) << ", " << e.offset << ", " << e.packed.size() << ", " << e.raw.size() << "},\n";
  cpp << "};\n}  // namespace\n\n";
  if (!ns.empty()) cpp << "namespace " << ns << " {\n";
  cpp << "const lib::AssetTable& " << name << "() {\n"
      << "  static const lib::AssetTable table(kEntries, " << symbol << ");\n"
      << "  return table;\n}\n";
  if (!ns.empty()) cpp << "}  // namespace " << ns << "\n";
  return cpp.str();
}

std::string make_asm(const std::string& symbol, const fs::path& blob, const std::string& blob_bytes) {
  std::ostringstream s;
  // The hash makes this file change whenever the blob does, so the object is rebuilt.
  s << "/* Generated by embed_assets; blob " << blob_bytes.size() << " bytes, fnv1a " << std::hex << fnv1a(blob_bytes)
    << std::dec << ". */\n"
    << "  .section .rodata\n"
    << "  .balign 16\n"
    << "  .globl " << symbol << "\n"
    << "  .type " << symbol << ", @object\n"
    << symbol << ":\n"
    << "  .incbin \"" << fs::absolute(blob).generic_string() << "\"\n"
    << "  .byte 0\n"
    << "  .size " << symbol << ", . - " << symbol << "\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  return s.str();
}

std::string escape_make(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::vector<fs::path> watched;
  const fs::path root = choose_root(options.roots, watched);
  auto entries = collect(root, watched);
  compress_all(entries, options.quality);

  std::string blob;
  for (auto& e : entries) {
    e.offset = blob.size();
    blob += e.packed;
  }
  const std::string symbol = symbol_for(options.function);
  const fs::path cpp_path = options.out_stem.string() + ".cpp";
  const fs::path asm_path = options.out_stem.string() + ".S";
  const fs::path blob_path = options.out_stem.string() + ".bin";
  write_if_changed(blob_path, blob);
  write_if_changed(asm_path, make_asm(symbol, blob_path, blob));
  write_if_changed(cpp_path, make_cpp(options, entries, symbol, root));

  if (!options.depfile.empty()) {
    std::ostringstream dep;
    dep << escape_make(fs::absolute(cpp_path).generic_string()) << ":";
    for (const auto& w : watched) dep << " \\\n  " << escape_make(fs::absolute(w).generic_string());
    for (const auto& e : entries) dep << " \\\n  " << escape_make(fs::absolute(e.source).generic_string());
    dep << "\n";
    write_if_changed(options.depfile, dep.str());
  }
  std::size_t raw_total = 0;
  for (const auto& e : entries) raw_total += e.raw.size();
  std::cout << "embed_assets: " << entries.size() << " files from " << root.generic_string() << ", " << raw_total
            << " bytes, " << blob.size() << " compressed\n";
  return 0;
}
