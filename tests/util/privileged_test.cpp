// The administrator command through a stand-in "osascript" placed first on
// PATH: it parses its -e script the way the script language reads a string
// literal, records what it was asked, and either runs the command with sh
// (prompt granted) or answers like a cancelled prompt.
#include "util/privileged.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace oi {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The regex accepts only one whole do shell script literal followed by with administrator
// privileges, so an argument that closes the literal early or adds script text fails the match.
// Each script is appended to scripts.txt with a NUL after it. A failing command's stderr comes
// back after a prefix holding the script's length.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import os, re, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) != 3 or sys.argv[1] != "-e":
    sys.stderr.write("usage: osascript -e SCRIPT\n"); sys.exit(1)
script = sys.argv[2]
with open(os.path.join(here, "scripts.txt"), "a") as f:
    f.write(script + "\0")
m = re.fullmatch(r'do shell script "((?:[^"\\]|\\.)*)" with administrator privileges', script, re.S)
if not m:
    sys.stderr.write("0:%d: syntax error: the script is not one shell command\n" % len(script)); sys.exit(1)
if open(os.path.join(here, "mode")).read() == "cancel":
    sys.stderr.write("0:263: execution error: User canceled. (-128)\n"); sys.exit(1)
escapes = {"n": "\n", "r": "\r", "t": "\t"}
command = re.sub(r'\\(.)', lambda e: escapes.get(e.group(1), e.group(1)), m.group(1), flags=re.S)
done = subprocess.run(["sh", "-c", command], capture_output=True, cwd=os.path.join(here, "cwd"))
if done.returncode != 0:
    sys.stderr.buffer.write(b"0:%d: execution error: " % len(script) + done.stderr)
    sys.exit(1)
sys.stdout.buffer.write(done.stdout)
)PY";

// Records rm's arguments, NUL-separated, then lets the real rm do the work.
constexpr const char* kRecordingRm =
    "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"$(dirname \"$0\")/rm-args\"\nexec /bin/rm \"$@\"\n";

// Each test gets its own temporary bin folder first on PATH, so osascript and rm resolve to the
// scripts written there.
class Privileged : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(bin_ / "osascript", kStandIn);
    write_file(bin_ / "rm", kRecordingRm);
    fs::permissions(bin_ / "osascript", fs::perms::owner_all);
    fs::permissions(bin_ / "rm", fs::perms::owner_all);
    // The command runs in bin/cwd, so any relative file it creates, such as a marker, lands where
    // nothing_else_ran looks.
    fs::create_directories(bin_ / "cwd");
    set_mode("grant");
    saved_path_ = std::getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void set_mode(const std::string& mode) { write_file(bin_ / "mode", mode); }
  std::string rm_args() { return fs::exists(bin_ / "rm-args") ? read_file(bin_ / "rm-args") : ""; }
  // No marker in the command's folder, nothing left beside the removed app.
  bool nothing_else_ran() { return fs::is_empty(bin_ / "cwd") && fs::is_empty(apps_); }

  // tmp_ must stay declared first: members are built in declaration order, and bin_ and apps_ are
  // built from it.
  TempDir tmp_{"sudo"};
  fs::path bin_ = tmp_ / "bin";
  fs::path apps_ = tmp_ / "root/Applications";
  std::string saved_path_;
};

// Puts a backslash and a double quote on each side of path; the script literal reduces each pair
// to a plain quote, so sh reads the path as one word.
std::string wrapped(const std::string& path) {
  return "\\\"" + path + "\\\"";
}

TEST(SudoScriptLine, OrdinaryNamesGiveTheFamiliarLine) {
  EXPECT_EQ(
      build_sudo_script_line("rm",
                             {"-rf", wrapped("/Applications/Quorvia Vexlo Video Downloader.app")}),
      R"(osascript -e 'do shell script "rm -rf \"/Applications/Quorvia Vexlo Video Downloader.app\"" with administrator privileges')");
  // Arguments follow the command after single spaces, so with no arguments the line keeps a
  // trailing space after rm.
  EXPECT_EQ(build_sudo_script_line("rm", {}),
            R"(osascript -e 'do shell script "rm " with administrator privileges')");
  // Characters such as _ - . = , @ % + : pass into the line unchanged.
  EXPECT_EQ(
      build_sudo_script_line("ls", {"-la", "/tmp/a_b-c.d", "x=1,y@2%3+4:5"}),
      R"(osascript -e 'do shell script "ls -la /tmp/a_b-c.d x=1,y@2%3+4:5" with administrator privileges')");
}

TEST_F(Privileged, GrantedCommandRunsAndItsOutputComesBack) {
  LogCapture log;
  fs::create_directories(apps_ / "Quorvia Vexlo.app/Contents");
  std::string path = (apps_ / "Quorvia Vexlo.app").string();
  auto removed = execute_command_with_gui_sudo("rm", {"-rf", wrapped(path)});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "");
  EXPECT_FALSE(fs::exists(path));
  // rm got exactly two arguments; sh consumed the quotes that wrapped added.
  EXPECT_EQ(rm_args(), std::string("-rf\0", 4) + path + std::string(1, '\0'));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"sudo command : " +
                                     build_sudo_script_line("rm", {"-rf", wrapped(path)})});
  EXPECT_EQ(log.records()[0].target, "online_installer::util");

  // Standard output comes back untrimmed, final newline included.
  EXPECT_EQ(execute_command_with_gui_sudo("echo", {"hello", "world"}).value(), "hello world\n");
}

TEST_F(Privileged, FailuresReturnTheErrorText) {
  set_mode("cancel");
  auto cancelled = execute_command_with_gui_sudo("rm", {"-rf", wrapped("/x")});
  ASSERT_FALSE(cancelled);
  // The cancelled prompt's stderr is returned verbatim, trailing newline and all.
  EXPECT_EQ(cancelled.error().message, "0:263: execution error: User canceled. (-128)\n");

  set_mode("grant");
  auto failed = execute_command_with_gui_sudo("sh", {"-c", "printf 'bad \\377 byte' >&2; exit 3"});
  ASSERT_FALSE(failed);
  // The invalid byte in the command's stderr comes back as the UTF-8 replacement character.
  EXPECT_TRUE(failed.error().message.ends_with("execution error: bad \xEF\xBF\xBD byte"))
      << failed.error().message;

  setenv("PATH", (tmp_ / "empty").c_str(), 1);
  auto no_shell = execute_command_with_gui_sudo("rm", {});
  ASSERT_FALSE(no_shell);
  // With no osascript reachable on PATH, the start failure is reported as a prefix followed by the
  // platform's text.
  EXPECT_EQ(no_shell.error().message, "Failed to execute command: No such file or directory");
}

TEST_F(Privileged, HostileProductNamesRemoveExactlyTheirOwnFolder) {
  // Each name holds quotes, backslashes, shell substitution, separators, line breaks or script
  // concatenation, any of which would run touch marker or split the path if it escaped its
  // quoting.
  const std::string names[] = {
      "It's Mine",
      "Say \"Hi\"",
      "Back\\slash\\",
      "$(touch marker)",
      "`touch marker`",
      "x; touch marker",
      "x\ntouch marker\n",
      "x\rtouch marker",
      "a\\\"; touch marker; \\\"b",
      "'; touch marker; '",
      "\\\" & (do shell script \\\"touch marker\\\") & \\\"",
      "\" & (do shell script \"touch marker\") & \"",
      "$HOME ${PATH} * ? [a] ~ ! # % & | < > { }",
      "\\",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Cleared for each case, so rm_args shows only this name's call.
    fs::remove(bin_ / "rm-args");
    std::string path = (apps_ / (name + ".app")).string();
    fs::create_directories(fs::path(path) / "Contents");
    write_file(apps_ / "keep.txt", "keep");

    auto result = execute_command_with_gui_sudo("rm", {"-rf", wrapped(path)});
    EXPECT_TRUE(result) << result.error().message;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(rm_args(), std::string("-rf\0", 4) + path + std::string(1, '\0'));
    // With keep.txt gone, apps_ is empty only if the .app folder went and nothing new appeared.
    fs::remove(apps_ / "keep.txt");
    EXPECT_TRUE(nothing_else_ran());
  }
}

TEST_F(Privileged, UnwrappedArgumentsAreSingleWordsToo) {
  std::string path = (apps_ / "it's $(touch marker) \"x\".app").string();
  fs::create_directories(path);
  // Even without wrapped, a path holding a space, a single quote, $() and double quotes reaches rm
  // as one argument.
  ASSERT_TRUE(execute_command_with_gui_sudo("rm", {"-r", path}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(rm_args(), std::string("-r\0", 3) + path + std::string(1, '\0'));
  EXPECT_TRUE(nothing_else_ran());
}

}  // namespace
}  // namespace oi
