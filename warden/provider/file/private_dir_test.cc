/*
 * Runs a table of directory layouts through PrivateDir and compares the outcome with the exact
 * error expected, or with a real directory where the path is accepted. Each case is staged by its
 * own function in a numbered directory, so no case sees another's files. Root is needed because
 * the staging gives entries to another account. PrivateDir checks from the root downwards, so the
 * parents of the temporary directory must pass as well.
 */
#include "warden/provider/file/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace tq::warden::provider::file {
namespace {

namespace fs = std::filesystem;

// Another account than ours: the attacker of these cases.
constexpr uid_t kOther = 65534;

TEST(PrivateDir, RefusesDirectoriesOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stage other users' directories";
  testing::TempDir tmp;
  const std::string base = tmp.Path();
  // The chmod sets the exact mode, sticky bit included, whatever the umask. It touches only the
  // last component; parents created on the way keep their default mode.
  auto mkdir = [](const std::string& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> stage;
    std::string dir;    // relative to base
    std::string error;  // "" when accepted; "@" stands for base
  } cases[] = {
      {"created fresh", [](const std::string&) {}, "new/a", ""},
      {"ours already", [&](const std::string& b) { mkdir(b + "/ours", 0700); }, "ours", ""},
      {"under a sticky root directory like /tmp", [&](const std::string& b) { mkdir(b + "/sticky", 01777); },
       "sticky/q", ""},
      {"a link planted where the directory goes",
       [&](const std::string& b) {
         mkdir(b + "/elsewhere", 0700);
         // The link's target would pass by itself, so the refusal comes from the link being at the
         // directory asked for.
         fs::create_symlink(b + "/elsewhere", b + "/planted");
       },
       "planted", "unsafe directory @/planted: a symbolic link"},
      {"created first by another user",
       [&](const std::string& b) {
         mkdir(b + "/theirs", 0700);
         // With mode 0700 nobody else can write here, which leaves the owner as the only reason to
         // refuse.
         ASSERT_EQ(::chown((b + "/theirs").c_str(), kOther, kOther), 0);
       },
       "theirs", "unsafe directory @/theirs: owned by uid 65534"},
      {"writable by everyone", [&](const std::string& b) { mkdir(b + "/open", 0777); }, "open",
       "unsafe directory @/open: writable by group or others (mode drwxrwxrwx)"},
      {"writable by the group", [&](const std::string& b) { mkdir(b + "/group", 0770); }, "group",
       "unsafe directory @/group: writable by group or others (mode drwxrwx---)"},
      {"a sticky directory is no place for our files", [&](const std::string& b) { mkdir(b + "/st", 01777); }, "st",
       "unsafe directory @/st: writable by group or others (mode drwxrwxrwt)"},
      {"a parent anyone can write", [&](const std::string& b) { mkdir(b + "/shared", 0777); }, "shared/q",
       "unsafe directory @/shared: writable by group or others (mode drwxrwxrwx)"},
      {"a parent link owned by another user",
       [&](const std::string& b) {
         mkdir(b + "/real", 0755);
         fs::create_symlink(b + "/real", b + "/link");
         // lchown changes the link itself. A plain chown would follow it and change the target,
         // and the error would then name another path.
         ASSERT_EQ(::lchown((b + "/link").c_str(), kOther, kOther), 0);
       },
       "link/q", "unsafe directory @/link: a symbolic link owned by uid 65534"},
      {"a parent link of ours to a safe place",
       [&](const std::string& b) {
         mkdir(b + "/target", 0755);
         fs::create_symlink(b + "/target", b + "/alias");
       },
       "alias/q", ""},
      {"a parent link of ours into another user's directory",
       [&](const std::string& b) {
         mkdir(b + "/foreign", 0755);
         ASSERT_EQ(::chown((b + "/foreign").c_str(), kOther, kOther), 0);
         fs::create_symlink(b + "/foreign", b + "/via");
         // Made after the chown, so q belongs to root and would pass alone; the walk still refuses
         // its parent, which it reaches through the link.
         mkdir(b + "/foreign/q", 0700);
       },
       "via/q", "unsafe directory @/foreign: owned by uid 65534"},
      {"a parent link to a sticky root directory, as Debian's /var/lock to /run/lock",
       [&](const std::string& b) {
         mkdir(b + "/run/lock", 01777);
         mkdir(b + "/var", 0755);
         // The target of a link on the way counts as a parent, so a sticky directory owned by root
         // is allowed there and the last component is created inside it.
         fs::create_symlink(b + "/run/lock", b + "/var/lock");
       },
       "var/lock/quillfern", ""},
      {"a link at the directory asked for, even to a sticky directory",
       [&](const std::string& b) {
         mkdir(b + "/shared-tmp", 01777);
         fs::create_symlink(b + "/shared-tmp", b + "/mine");
       },
       "mine", "unsafe directory @/mine: a symbolic link"},
      {"a parent link to a sticky directory another user owns",
       [&](const std::string& b) {
         mkdir(b + "/their-tmp", 01777);
         // The sticky bit excuses a parent only when root owns it, and the owner is checked first.
         ASSERT_EQ(::chown((b + "/their-tmp").c_str(), kOther, kOther), 0);
         fs::create_symlink(b + "/their-tmp", b + "/tmp-link");
       },
       "tmp-link/q", "unsafe directory @/their-tmp: owned by uid 65534"},
      {"a file where a directory goes", [](const std::string& b) { std::ofstream(b + "/plain") << "x"; }, "plain/q",
       "unable to create directory: mkdir @/plain/q: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index: 0 for the first.
    const std::string caseBase = base + "/" + std::to_string(&c - cases);
    mkdir(caseBase, 0755);
    c.stage(caseBase);
    // Missing parts are created before anything is checked. In the plain-file case mkdir finds the
    // file already there and goes on, then fails on plain/q with ENOTDIR, so that error comes from
    // creation and not from the walk.
    auto made = PrivateDir(caseBase + "/" + c.dir, 0700);
    if (c.error.empty()) {
      ASSERT_OK(made);
      struct stat st {};
      // lstat does not follow a link, so a link to a directory would not pass as one.
      ASSERT_EQ(::lstat((caseBase + "/" + c.dir).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      if (std::string(c.name) == "created fresh") {
        // Nothing was staged here, so the mode is the one PrivateDir was asked for, with no
        // special bits.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      }
    } else {
      std::string want = c.error;
      want.replace(want.find('@'), 1, caseBase);
      EXPECT_ERROR(made, want);
    }
  }
}

}  // namespace
}  // namespace tq::warden::provider::file
