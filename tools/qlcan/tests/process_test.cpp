// The built tool as its own process against the simulator it loads: exit codes, output, files it
// writes, what it reads back, and what other programs make of its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  long maxRssKiB = 0;
  double seconds = 0;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool OneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

class Tool : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  std::string TempFile(const std::string& content = "") {
    char path[] = "/tmp/qlcan-exe-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << content;
    files_.emplace_back(path);
    return path;
  }

  // Runs `program args...` with the simulator in the loader's path and `env` (NAME=VALUE) added;
  // standard output goes to `stdoutPath` when one is given. Killed after `limitSeconds`.
  Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, const std::string& stdoutPath = "",
                     int limitSeconds = 30) {
    std::string outPath = stdoutPath.empty() ? TempFile() : stdoutPath;
    std::string errPath = TempFile();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setenv("LD_LIBRARY_PATH", QLCLI_SIM_DIR, 1);
      unsetenv("QLSIM_DEVICES");
      unsetenv("QLSIM_SENDER");
      for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
      int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
      int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    struct rusage usage {};
    for (;;) {
      pid_t done = wait4(pid, &status, WNOHANG, &usage);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limitSeconds)) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        ADD_FAILURE() << program << " still running after " << limitSeconds << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.maxRssKiB = usage.ru_maxrss;
    if (stdoutPath.empty()) outcome.out = ReadText(outPath);
    outcome.err = ReadText(errPath);
    return outcome;
  }

  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& stdoutPath = "") {
    return RunProgram(QLCLI_TOOL, args, env, stdoutPath);
  }

 private:
  std::vector<std::string> files_;
};

// ---- Bad input: a clear error, never an abort ---------------------------------------------------

TEST_F(Tool, EveryFileArgumentIsCheckedAndBounded) {
  char dir[] = "/tmp/qlcan-exe-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"flash", dir}, "cannot read the image "},
      {{"flash", "--base", "0x100", dir}, "cannot read the image "},
      {{"config", "stream", "write", dir}, "cannot read the stream file "},
      {{"config", "stream", "save", dir}, "cannot read the stream file "},
      // Endless input is read no further than the adapter could take.
      {{"flash", "/dev/zero"}, "the image /dev/zero holds more than 1048576 bytes"},
      {{"flash", "--base", "0x100", "/dev/zero"}, "the image /dev/zero holds more than 65280 bytes"},
      {{"config", "stream", "write", "/dev/zero"}, "the stream file /dev/zero holds more than 297"},
      {{"config", "stream", "save", "/dev/zero"}, "the stream file /dev/zero holds more than 297"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Run(c.args);
    std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(outcome.code, 1) << what;
    EXPECT_EQ(outcome.out, "") << what;
    EXPECT_TRUE(OneLine(outcome.err)) << what << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << what << ": " << outcome.err;
    if (std::string(c.args.back()) == dir) {
      EXPECT_NE(outcome.err.find("is a directory"), std::string::npos) << outcome.err;
    }
    EXPECT_LT(outcome.maxRssKiB, 64 * 1024) << what;
    EXPECT_LT(outcome.seconds, 5.0) << what;
  }
  rmdir(dir);
}

TEST_F(Tool, OutputThatCannotBeWrittenFailsTheCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"list", "--json"}, {"info"}, {"config", "get"},
        {"mem", "read", "0", "4096"}, {"identity", "show"}, {"--help"}}) {
    Outcome outcome = Run(args, {}, "/dev/full");
    EXPECT_EQ(outcome.code, 1) << args[0];
    EXPECT_EQ(outcome.err, "qlcan: writing to standard output failed: No space left on device\n")
        << args[0];
  }
  Outcome dump = Run({"dump", "--log", "/dev/full", "-n", "2"}, {"QLSIM_SENDER=123#01@10"});
  EXPECT_EQ(dump.code, 1);
  EXPECT_NE(dump.err.find("writing to the log file /dev/full failed"), std::string::npos)
      << dump.err;
}

TEST_F(Tool, UsageErrorsNameWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"frobnicate"}, "qlcan: unknown command 'frobnicate' (commands: list, info, identity, "},
      {{"--serial", "QL000001", "frob"}, "qlcan: unknown command 'frob' "},
      {{"config", "frob"},
       "qlcan: unknown config command 'frob' (config commands: get, set, stream); see 'qlcan "
       "config --help'\n"},
      {{"config", "stream"}, "qlcan: a config stream command is required (read, write, save)"},
      {{"dump", "--timeout", "abc"},
       "qlcan: --timeout 'abc' is not a number of seconds from 0 to 100000000 such as 2 or 0.5\n"},
      {{"identity", "set", "--max-power", "501"},
       "qlcan: --max-power '501' is not a number from 0 to 500 "},
      {{"identity", "set", "--max-power", "65535"}, "qlcan: --max-power '65535' is not a number"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, 2) << c.args.back();
    EXPECT_TRUE(OneLine(outcome.err)) << outcome.err;
    EXPECT_EQ(outcome.err.rfind(c.message, 0), 0u) << outcome.err;
  }
  EXPECT_EQ(Run({"identity", "set", "--max-power", "500"}).code, 0);
}

TEST_F(Tool, InfoPrintsWhatItCanWhenAnotherDeviceIsDeviceZero) {
  Outcome info = Run({"info"}, {"QLSIM_DEVICES=FT9XYZ=Other device;QL000002"});
  EXPECT_EQ(info.code, 1);
  EXPECT_EQ(Lines(info.out),
            (std::vector<std::string>{"library 1.10", "serial QL000002",
                                      "config 0x0001 0x0002 0x0003 0x0004", "vendor-id 0x105B",
                                      "product-id 0x8022", "max-power 99",
                                      "manufacturer Orvalin Systems",
                                      "description QL380 USB-CAN INTERFACE"}));
  EXPECT_EQ(info.err,
            "qlcan: reading the firmware version and checksum always goes to the USB driver's "
            "device 0, which is FT9XYZ (Other device), and adapter QL000002 is device 1: detach "
            "the devices listed before it ('qlcan list --all') so that it becomes device 0\n");
}

}  // namespace
