/*
 * Names a code address in two steps. A Symbolizer finds the mapping that holds the address and
 * turns it into an offset in the mapped file; that file's ElfSymbols then turns the offset into
 * the virtual address its symbol table uses and looks up the function there. Both lookups are
 * binary searches, so they depend on the vectors being sorted when they are built. Trouble with a
 * file is not reported as an error: the lookup just yields no name or an empty build id.
 */
#include "lib/pprof/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/core/unique_fd.h"

namespace tq::pprof {
namespace {

// True only when all `size` bytes were read. pread may deliver fewer than asked, hence the loop;
// an error or the end of the file before that point gives false, with `into` possibly part filled.
bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Symbol and string tables are read whole; a file claiming more than this
// for one is not believed.
constexpr std::uint64_t kMaxTable = 256u << 20;

// Given no buffer, __cxa_demangle allocates one with malloc, so it is copied and freed here. A
// name that is not mangled, such as a C function's, gives a nonzero status and is returned
// unchanged.
std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);
  return text;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The GNU build id among the notes of one note section.
std::string buildIdIn(const std::string& notes) {
  std::size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr note;
    // Copied out because the bytes in the string need not be aligned for an Elf64_Nhdr.
    std::memcpy(&note, notes.data() + at, sizeof note);
    const std::size_t name = at + sizeof note;
    // Name and descriptor are each padded to four bytes: a size of 5 takes (5 + 3) & ~3 = 8.
    const std::size_t desc = name + ((note.n_namesz + 3u) & ~3u);
    const std::size_t next = desc + ((note.n_descsz + 3u) & ~3u);
    // The rounding is done in 32 bits, so a descriptor size close to the maximum wraps to a small
    // number and `next` alone would pass; the unrounded size is therefore checked as well.
    if (next > notes.size() || desc + note.n_descsz > notes.size()) break;
    // The name size of 4 counts the terminating NUL, which memcmp compares too.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0)
      return hex(reinterpret_cast<const unsigned char*>(notes.data() + desc), note.n_descsz);
    at = next;
  }
  return "";
}

std::optional<std::string> readSection(int fd, const Elf64_Shdr& section) {
  // A NOBITS section occupies no bytes in the file, so there is nothing to read. The size is
  // checked before the string is allocated.
  if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxTable) return std::nullopt;
  std::string data(section.sh_size, '\0');
  if (!readAt(fd, data.data(), data.size(), section.sh_offset)) return std::nullopt;
  return data;
}

}  // namespace

// Gathers segments, then the build id, then symbols, and returns what it has as soon as a step
// fails. A file without a usable symbol table thus still keeps its build id.
ElfSymbols ElfSymbols::Load(const std::string& path) {
  ElfSymbols out;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return out;
  Elf64_Ehdr header;
  // The entry sizes must equal the structs' own, since the tables are read straight into them.
  if (!readAt(fd.Get(), &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return out;

  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!readAt(fd.Get(), &segment, sizeof segment, header.e_phoff + i * sizeof segment)) return out;
    // Uses the size in the file, not in memory: lookups start from a file offset, which cannot
    // point into the zero-filled rest of a segment.
    if (segment.p_type == PT_LOAD) out.segments_.push_back({segment.p_offset, segment.p_vaddr, segment.p_filesz});
  }

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (sections.empty() || !readAt(fd.Get(), sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff))
    return out;
  // The full table where the file still has it, else the dynamic one,
  // which names at least the exported functions.
  const Elf64_Shdr* table = nullptr;
  for (const auto& s : sections) {
    if (s.sh_type == SHT_SYMTAB) table = &s;
    if (s.sh_type == SHT_NOTE && out.buildId_.empty()) {
      if (auto notes = readSection(fd.Get(), s)) out.buildId_ = buildIdIn(*notes);
    }
  }
  if (table == nullptr) {
    for (const auto& s : sections)
      if (s.sh_type == SHT_DYNSYM) table = &s;
  }
  // For a symbol table, sh_link is the section index of its string table, so it is checked before
  // it is used as an index.
  if (table == nullptr || table->sh_link >= sections.size() || table->sh_entsize != sizeof(Elf64_Sym)) return out;
  auto entries = readSection(fd.Get(), *table);
  auto names = readSection(fd.Get(), sections[table->sh_link]);
  if (!entries || !names) return out;

  const std::size_t count = entries->size() / sizeof(Elf64_Sym);
  for (std::size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, entries->data() + i * sizeof sym, sizeof sym);
    // A zero value marks a function imported from elsewhere, which has no address here. A name
    // offset inside the table is enough, because c_str() ends even an unterminated last name.
    if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= names->size()) continue;
    const char* name = names->c_str() + sym.st_name;
    out.symbols_.push_back({sym.st_value, sym.st_size, demangled(name)});
  }
  std::sort(out.symbols_.begin(), out.symbols_.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  return out;
}

// Symbols hold virtual addresses, so the offset is converted through the segment containing it:
// with offset 0x1000 and vaddr 0x2000, file offset 0x1234 becomes 0x2234.
std::optional<std::string> ElfSymbols::FunctionAt(std::uint64_t fileOffset) const {
  std::optional<std::uint64_t> vaddr;
  for (const auto& s : segments_) {
    if (fileOffset >= s.offset && fileOffset - s.offset < s.size) vaddr = fileOffset - s.offset + s.vaddr;
  }
  if (!vaddr) return std::nullopt;
  // Finds the first symbol starting beyond the address; the one before it is the only candidate.
  // With starts 0x10 and 0x40, 0x3f selects 0x10, and 0x8 has none.
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), *vaddr,
                                [](std::uint64_t a, const Symbol& s) { return a < s.start; });
  if (after == symbols_.begin()) return std::nullopt;
  const Symbol& s = *std::prev(after);
  // A symbol without a size (hand-written assembly) is taken to reach the
  // next one.
  if (s.size != 0 && *vaddr - s.start >= s.size) return std::nullopt;
  return s.name;
}

Symbolizer Symbolizer::FromMaps(std::string_view maps) {
  Symbolizer out;
  std::istringstream lines{std::string(maps)};
  std::string line;
  while (std::getline(lines, line)) {
    // start-limit perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, file;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    // The rest of the line is the path, so spaces in it survive. An anonymous mapping leaves
    // `file` empty.
    std::getline(fields >> std::ws, file);
    const auto dash = range.find('-');
    // Keeps executable mappings backed by a file; the leading slash rules out entries such as
    // [vdso].
    if (perms.size() < 3 || perms[2] != 'x' || file.empty() || file[0] != '/' || dash == std::string::npos) continue;
    char* end = nullptr;
    Mapping m;
    // strtoull stops at the dash, so the whole range can be passed for the start.
    m.start = std::strtoull(range.c_str(), &end, 16);
    m.limit = std::strtoull(range.c_str() + dash + 1, &end, 16);
    m.offset = std::strtoull(offset.c_str(), &end, 16);
    m.file = file;
    if (m.limit > m.start) out.mappings_.push_back(std::move(m));
  }
  std::sort(out.mappings_.begin(), out.mappings_.end(),
            [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
  return out;
}

Symbolizer Symbolizer::ForThisProcess() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return FromMaps(text.str());
}

// The limit is exclusive, and an address in a gap between mappings has no index.
std::optional<std::size_t> Symbolizer::MappingOf(std::uintptr_t address) const {
  auto after = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                                [](std::uintptr_t a, const Mapping& m) { return a < m.start; });
  if (after == mappings_.begin()) return std::nullopt;
  const auto index = static_cast<std::size_t>(std::prev(after) - mappings_.begin());
  if (address >= mappings_[index].limit) return std::nullopt;
  return index;
}

// Loads each path once. A failed load is cached as an empty table and not retried. Nothing locks
// `files_`, so threads sharing a Symbolizer must take turns.
const ElfSymbols& Symbolizer::symbolsOf(const std::string& file) {
  auto& slot = files_[file];
  if (!slot) slot = std::make_unique<ElfSymbols>(ElfSymbols::Load(file));
  return *slot;
}

std::optional<std::string> Symbolizer::FunctionOf(std::uintptr_t address) {
  auto index = MappingOf(address);
  if (!index) return std::nullopt;
  const Mapping& m = mappings_[*index];
  // With start 0x400000 and offset 0x1000, address 0x400234 is file offset 0x1234.
  return symbolsOf(m.file).FunctionAt(address - m.start + m.offset);
}

std::string Symbolizer::BuildIdOf(std::size_t mapping) {
  return mapping < mappings_.size() ? symbolsOf(mappings_[mapping].file).BuildId() : "";
}

}  // namespace tq::pprof
