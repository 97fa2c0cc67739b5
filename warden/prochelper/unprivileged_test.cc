// Unprivileged operation for real: a throwaway user looks at a listener that
// root owns, once reading its descriptors itself (refused) and once through
// a copy of tq-proc installed the way README.md describes: owned by that
// user, mode r-x------, with file capabilities. Creating the user and
// setting capabilities needs root; elsewhere the test is skipped.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "warden/prochelper/test_support.h"

namespace tq::warden::prochelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kSetcap = "/usr/sbin/setcap";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

tq::testing::ProcessResult run(std::vector<std::string> argv) {
  return tq::testing::RunProcess(tq::testing::ProcessSpec(std::move(argv), {}, "", 10s));
}

class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user and set file capabilities";
    for (const char* tool : {kUseradd, kUserdel, kSetcap, kSetpriv}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    user_ = "tqproc" + std::to_string(::getpid());
    auto made = run({kUseradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user_});
    if (made.status != 0) GTEST_SKIP() << "useradd failed: " << made.err;
    created_ = true;
    const passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;

    char tmpl[] = "/tmp/tq-unprivileged-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms(0755));
    probe_ = dir_ + "/probe";
    fs::copy_file(PROBE_PATH, probe_);
    fs::permissions(probe_, fs::perms(0755));

    // Ownership first: changing the owner would drop the capabilities.
    helper_ = dir_ + "/tq-proc";
    fs::copy_file(TQ_PROC_PATH, helper_);
    ASSERT_EQ(::chown(helper_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(helper_.c_str(), 0500), 0);
    auto capped = run({kSetcap, "cap_sys_ptrace,cap_dac_read_search+ep", helper_});
    if (capped.status != 0) GTEST_SKIP() << "setcap failed: " << capped.err;
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    if (created_) run({kUserdel, user_});
  }

  // Runs `args` as the throwaway user, without any capability.
  tq::testing::ProcessResult asUser(std::vector<std::string> args) {
    std::vector<std::string> argv = {kSetpriv, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                     "--clear-groups", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tq::testing::RunProcess(tq::testing::ProcessSpec(argv, {}, dir_, 10s));
  }

  std::string user_, dir_, probe_, helper_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(Unprivileged, OnlyTheHelperReadsAnotherUsersListener) {
  auto listener = testing::Listener::Start();
  ASSERT_OK(listener);
  const std::string pid = std::to_string((*listener)->Pid());

  auto direct = asUser({probe_, "-", pid});
  EXPECT_EQ(direct.status, 1) << direct.out << direct.err;
  EXPECT_EQ(direct.out, "error: /proc/" + pid + "/fd: Permission denied\n");

  auto helped = asUser({probe_, helper_, pid});
  EXPECT_EQ(helped.status, 0) << helped.out << helped.err;
  EXPECT_EQ(helped.out, "bindings: " + (*listener)->Bindings() + "\n") << helped.err;
  EXPECT_NE(helped.err.find("tq-proc process helper version 1.0.0 build "), std::string::npos) << helped.err;
  EXPECT_EQ(helped.err.find("Misconfigured"), std::string::npos) << helped.err;
}

}  // namespace
}  // namespace tq::warden::prochelper
