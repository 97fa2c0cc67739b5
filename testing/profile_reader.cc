#include "testing/profile_reader.h"

#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <sstream>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tq::testing {
namespace {

constexpr const char* kProtoDir = "/usr/share/gocode/src/github.com/google/pprof/proto";
constexpr const char* kProtoc = "/usr/bin/protoc";

// The text format's string escapes: \\ \" \' \n \t \r and octal.
std::string unquoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      int value = 0, digits = 0;
      while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
        value = value * 8 + (text[i++] - '0');
        ++digits;
      }
      --i;
      out += static_cast<char>(value);
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'r') {
      out += '\r';
    } else {
      out += c;
    }
  }
  return out;
}

core::Result<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return core::Fail("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Fail("not a complete gzip stream");
  return out;
}

core::Result<std::string> fromBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return core::Fail("not Base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> DecodedProfile::Stack(const Sample& sample) const {
  std::vector<std::string> out;
  for (auto location : sample.locations) {
    auto it = locationFunctions.find(location);
    if (it == locationFunctions.end() || it->second.empty()) {
      out.push_back("?");
      continue;
    }
    for (auto fn : it->second) {
      auto name = functionNames.find(fn);
      out.push_back(name == functionNames.end() ? "?" : name->second);
    }
  }
  return out;
}

std::int64_t DecodedProfile::Total(std::string_view function, std::size_t index) const {
  std::int64_t total = 0;
  for (const auto& s : samples) {
    for (const auto& name : Stack(s)) {
      if (name.find(function) == std::string::npos) continue;
      if (index < s.values.size()) total += s.values[index];
      break;
    }
  }
  return total;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[gnu::noinline]] double BurnCpuForProfiles(double seconds) {
  volatile double sink = 0;
  const double until = cpuSeconds() + seconds;
  while (cpuSeconds() < until) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<double>(i) * 0.5;
  }
  return sink;
}

std::string ProfileReaderUnavailable() {
  if (::access(kProtoc, X_OK) != 0) return "protoc is not installed (Debian's protobuf-compiler)";
  if (!std::filesystem::exists(std::string(kProtoDir) + "/profile.proto"))
    return "profile.proto is not installed (Debian's golang-github-google-pprof-dev)";
  return "";
}

core::Result<DecodedProfile> DecodeProfile(std::string_view raw) {
  if (auto why = ProfileReaderUnavailable(); !why.empty()) return core::Fail(why);
  TempDir dir("tq-profile");
  const std::string file = dir.Write("profile.pb", raw);
  auto result =
      RunProcess(ProcessSpec({"/bin/sh", "-c",
                              std::string(kProtoc) + " --decode=perftools.profiles.Profile --proto_path=" + kProtoDir +
                                  " profile.proto < " + file}));
  if (result.status != 0) return core::Fail("protoc: " + result.err);

  DecodedProfile out;
  std::vector<std::string> blocks;
  std::vector<std::int64_t> pendingType{0, 0};  // the string indexes of a value type being read
  std::uint64_t id = 0;
  std::int64_t name = 0;
  std::vector<std::uint64_t> functions;
  std::vector<std::pair<std::int64_t, std::int64_t>> sampleTypes;
  std::pair<std::int64_t, std::int64_t> periodType{0, 0};
  std::vector<std::int64_t> mappingFiles;
  std::map<std::uint64_t, std::int64_t> functionNameIndexes;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    std::string_view text = std::string_view(line).substr(first);
    if (text.ends_with(" {")) {
      blocks.emplace_back(text.substr(0, text.size() - 2));
      if (blocks.back() == "sample") out.samples.emplace_back();
      if (blocks.back() == "location" || blocks.back() == "function" || blocks.back() == "mapping") {
        id = 0;
        name = 0;
        functions.clear();
      }
      pendingType = {0, 0};
      continue;
    }
    if (text == "}") {
      if (blocks.empty()) return core::Fail("unbalanced protoc output");
      const std::string done = blocks.back();
      blocks.pop_back();
      if (done == "sample_type") sampleTypes.emplace_back(pendingType[0], pendingType[1]);
      if (done == "period_type") periodType = {pendingType[0], pendingType[1]};
      if (done == "location") out.locationFunctions[id] = functions;
      if (done == "function") functionNameIndexes[id] = name;
      if (done == "mapping") mappingFiles.push_back(name);
      continue;
    }
    const auto colon = text.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key(text.substr(0, colon));
    const std::string value(text.substr(colon + 2));
    const std::string block = blocks.empty() ? "" : blocks.back();
    if (block.empty() && key == "string_table") out.strings.push_back(unquoted(value));
    else if (block.empty() && key == "period") out.period = std::stoll(value);
    else if (key == "type") pendingType[0] = std::stoll(value);
    else if (key == "unit") pendingType[1] = std::stoll(value);
    else if (block == "sample" && key == "location_id") out.samples.back().locations.push_back(std::stoull(value));
    else if (block == "sample" && key == "value") out.samples.back().values.push_back(std::stoll(value));
    else if (key == "id") id = std::stoull(value);
    else if (block == "function" && key == "name") name = std::stoll(value);
    else if (block == "mapping" && key == "filename") name = std::stoll(value);
    else if (block == "line" && key == "function_id") functions.push_back(std::stoull(value));
  }
  auto str = [&](std::int64_t index) -> std::string {
    return index >= 0 && static_cast<std::size_t>(index) < out.strings.size() ? out.strings[index] : "<bad index>";
  };
  for (auto [type, unit] : sampleTypes) out.sampleTypes.push_back(str(type) + "/" + str(unit));
  out.periodType = str(periodType.first) + "/" + str(periodType.second);
  for (auto [fn, index] : functionNameIndexes) out.functionNames[fn] = str(index);
  for (auto index : mappingFiles) out.mappingFiles.push_back(str(index));
  return out;
}

core::Result<DecodedProfile> DecodeGzippedProfile(std::string_view gzipped) {
  auto raw = gunzip(gzipped);
  if (!raw) return core::Fail(raw.error());
  return DecodeProfile(*raw);
}

core::Result<DecodedProfile> DecodeUploadedProfile(std::string_view base64) {
  auto gzipped = fromBase64(base64);
  if (!gzipped) return core::Fail(gzipped.error());
  return DecodeGzippedProfile(*gzipped);
}

}  // namespace tq::testing
