#pragma once
// Names for the addresses of this process: its executable mappings as
// /proc/self/maps lists them, and the function symbols of their files. A
// stripped file gives no names; its mapping still carries the file's path
// and build id, from which a viewer finds the detached debug symbols.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::pprof {

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::string file;
};

// The function symbols of one ELF file and where its segments load.
class ElfSymbols {
 public:
  // An empty table for a file that cannot be read or is not ELF.
  static ElfSymbols Load(const std::string& path);

  // The function containing the address at `fileOffset` bytes into the
  // file, demangled; none when no symbol covers it.
  std::optional<std::string> FunctionAt(std::uint64_t fileOffset) const;
  const std::string& BuildId() const { return buildId_; }

 private:
  struct Symbol {
    std::uint64_t start;
    std::uint64_t size;
    std::string name;
  };
  struct Segment {
    std::uint64_t offset;
    std::uint64_t vaddr;
    std::uint64_t size;
  };
  std::vector<Symbol> symbols_;  // by start
  std::vector<Segment> segments_;
  std::string buildId_;
};

class Symbolizer {
 public:
  // The mappings as they are now; files are read when first asked about.
  static Symbolizer ForThisProcess();
  // From a /proc/<pid>/maps text (tests).
  static Symbolizer FromMaps(std::string_view maps);

  const std::vector<Mapping>& Mappings() const { return mappings_; }
  // Index into Mappings() of the mapping holding `address`.
  std::optional<std::size_t> MappingOf(std::uintptr_t address) const;
  std::optional<std::string> FunctionOf(std::uintptr_t address);
  // Hex; "" when the mapping's file has none.
  std::string BuildIdOf(std::size_t mapping);

 private:
  const ElfSymbols& symbolsOf(const std::string& file);

  std::vector<Mapping> mappings_;  // by start
  std::map<std::string, std::unique_ptr<ElfSymbols>> files_;
};

}  // namespace tq::pprof
