#include "servers/monitor/symbols.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace hp::monitor::detail {
namespace {

struct Function {
  uintptr_t start = 0;
  uintptr_t size = 0;
  std::string name;  // as the linker knows it (mangled)
};

// Where the loader placed the executable: the first object it reports.
uintptr_t executableBias() {
  uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &bias);
  return bias;
}

// The functions of the executable's full symbol table, sorted by address.
// Unlike the dynamic symbols that dladdr sees, it also names functions that
// are not exported, such as those of anonymous namespaces.
std::vector<Function> executableFunctions() {
  std::vector<Function> functions;
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return functions;
  struct stat st{};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0) map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return functions;
  const auto* base = static_cast<const char*>(map);
  const size_t size = st.st_size;
  // Every offset is checked against the file: it is read as found.
  auto fits = [size](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };

  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (fits(0, sizeof *header) && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
      header->e_ident[EI_CLASS] == ELFCLASS64 && header->e_shentsize == sizeof(Elf64_Shdr) &&
      fits(header->e_shoff, uint64_t{header->e_shnum} * sizeof(Elf64_Shdr))) {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    const uintptr_t bias = executableBias();
    for (size_t i = 0; i < header->e_shnum; ++i) {
      const Elf64_Shdr& table = sections[i];
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      if (!fits(table.sh_offset, table.sh_size) || !fits(strings.sh_offset, strings.sh_size)) continue;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + table.sh_offset);
      for (size_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& s = symbols[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= strings.sh_size) continue;
        const char* name = base + strings.sh_offset + s.st_name;
        functions.push_back({bias + s.st_value, s.st_size, std::string(name, ::strnlen(name, strings.sh_size - s.st_name))});
      }
    }
  }
  ::munmap(map, size);
  std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
  return functions;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// "0x" and hexadecimal digits, as google-pprof sends them.
std::optional<uintptr_t> parseAddress(std::string_view word) {
  if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
  uintptr_t address = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return address;
}

}  // namespace

std::string FunctionName(uintptr_t address) {
  // Read on first use; the executable does not change while it runs.
  static const std::vector<Function> functions = executableFunctions();
  auto after = std::upper_bound(functions.begin(), functions.end(), address,
                                [](uintptr_t a, const Function& f) { return a < f.start; });
  if (after != functions.begin()) {
    const Function& f = *std::prev(after);
    if (address - f.start < std::max<uintptr_t>(f.size, 1)) return demangle(f.name.c_str());
  }
  // Shared libraries: their exported functions.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) return demangle(info.dli_sname);
  return {};
}

TextResponse Symbols(http::verb method, std::string_view body) {
  // Any number but 0 tells google-pprof that symbols are available.
  if (method != http::verb::post) return Text(http::status::ok, "num_symbols: 1\n");
  std::string text;
  size_t lookups = 0;
  while (!body.empty() && lookups < kMaxSymbolLookups) {
    const size_t plus = body.find('+');
    std::string_view word = body.substr(0, plus);
    body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    const std::optional<uintptr_t> address = parseAddress(word);
    if (!address) continue;
    ++lookups;
    const std::string name = FunctionName(*address);
    if (!name.empty()) text += fmt::format("{:#x} {}\n", *address, name);
  }
  return Text(http::status::ok, std::move(text));
}

}  // namespace hp::monitor::detail
