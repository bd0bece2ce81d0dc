// Terminals on real shells of the device lab's sshd, through the tunnel.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "auth/tokens.hpp"
#include "conn/commands.hpp"
#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "lab/device_lab.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"
#include "term/commands.hpp"
#include "util/base64.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::run_sync;

class TermLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new lab::DeviceLab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  std::shared_ptr<conn::Conn> connect(const std::string& device = "mac") {
    auto kp = conn::key_pair_from_seed(conn::random_seed());
    auto grant = lab_->grant(kp.public_text, device);
    return run_sync(rt_, conn::connect_session(grant, std::move(kp.private_key)));
  }
  std::uint32_t open(conn::Conn& c, std::uint32_t cols = 80, std::uint32_t rows = 24) {
    return run_sync(rt_, term::start(app_, host_, "lease-1", c, cols, rows));
  }
  Outcome call(const std::string& name, json args) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    EXPECT_TRUE(dispatch(app_, host_, name, std::move(args), [p](Outcome o) { p->set_value(std::move(o)); }));
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no answer";
      return {};
    }
    return f.get();
  }
  void type(std::uint32_t id, const std::string& text) {
    Outcome o = call("term_write", {{"id", id}, {"data", text}});
    EXPECT_TRUE(o.ok) << o.value.dump();
  }

  // What terminal `id` printed so far, and its "term-exit" payloads.
  std::string output(std::uint32_t id) {
    std::string out;
    for (auto& [name, payload] : host_.events())
      if (name == "term-data" && payload["id"] == id) out += *base64::decode(payload["data"].get<std::string>());
    return out;
  }
  std::vector<json> exits(std::uint32_t id) {
    std::vector<json> out;
    for (auto& [name, payload] : host_.events())
      if (name == "term-exit" && payload["id"] == id) out.push_back(json::parse(payload.dump()));
    return out;
  }
  bool wait_for_output(std::uint32_t id, const std::string& text, std::chrono::seconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in: " << output(id);
    return false;
  }
  std::vector<json> wait_for_exit(std::uint32_t id, std::chrono::seconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (!exits(id).empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);  // room for a wrong second one
    return exits(id);
  }

  static lab::DeviceLab* lab_;
  // The host outlives the runtime: a terminal's reader may emit until the runtime has stopped.
  testing::RecordingHost host_;
  Runtime rt_{4};
  App app_{rt_};
};
lab::DeviceLab* TermLab::lab_ = nullptr;

// Waits until a terminal's output has begun (`begun`: the command's first output is there) and
// then stood still for a second (the page holds its bound); a slow machine may take a while to
// start the command at all. Returns the size it stopped at, or 0 when no output came. A flood
// that comes in short messages stops early: each counts at least OutputBudget::kMessageWeight,
// so a held page may have as little as a few dozen of them, a few KiB when each is read as it
// comes.
std::size_t wait_until_stalled(const std::function<std::size_t()>& emitted, const std::function<bool()>& begun) {
  std::size_t last = 0;
  int still = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(250ms);
    std::size_t now = emitted();
    still = begun() && now == last ? still + 1 : 0;
    if (still == 4) return now;
    last = now;
  }
  return 0;
}

TEST_F(TermLab, OutputStandardErrorAndExitStatus) {
  auto c = connect();
  std::uint32_t id = open(*c);
  type(id, "echo o\"u\"t; echo e\"r\"r >&2; exit 3\n");
  auto ex = wait_for_exit(id);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(host_.events().back().second.dump(), R"({"id":)" + std::to_string(id) + R"(,"code":3})");
  std::string out = output(id);
  EXPECT_NE(out.find("out\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\r\n"), std::string::npos) << out;
  // The entry stays after the shell ended.
  EXPECT_TRUE(call("term_write", {{"id", id}, {"data", ""}}).ok);
}

// A keystroke goes to the device from the caller's thread, and its echo comes back to the host
// from the connection's thread: neither waits for a worker thread, so neither is queued behind
// whatever keeps the workers busy (other terminals' output, transfers).
TEST_F(TermLab, AKeystrokeAndItsEchoPassWhileEveryWorkerThreadIsBusy) {
  auto c = connect();
  std::uint32_t id = open(*c);
  const auto file = std::filesystem::temp_directory_path() / ("quorvel-keys-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  // The marker is printed once the shell has given the terminal back its echo (the line editor
  // echoes by itself and turns the terminal's own echo off): typed text that came earlier, on
  // a busy machine, would not be echoed at all.
  type(id, "echo rea\"\"dy; cat > " + file.string() + "\n");
  ASSERT_TRUE(wait_for_output(id, "ready"));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 4; ++i)  // the runtime's every worker
    asio::post(rt_.executor(), [&busy, released] {
      ++busy;
      released.wait();
    });
  while (busy.load() < 4) std::this_thread::sleep_for(1ms);

  auto answered = std::make_shared<std::promise<Outcome>>();
  ASSERT_TRUE(dispatch(app_, host_, "term_write", {{"id", id}, {"data", "typed\n"}},
                       [answered](Outcome o) { answered->set_value(std::move(o)); }));
  auto arrived = [&] {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == "typed\n";
  };
  auto echoed = [&] { return output(id).find("typed\r\n") != std::string::npos; };
  bool in_time = false, echo_in_time = false;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !(in_time && echo_in_time) && std::chrono::steady_clock::now() < end;) {
    in_time = in_time || arrived();
    echo_in_time = echo_in_time || echoed();
    if (!(in_time && echo_in_time)) std::this_thread::sleep_for(5ms);
  }
  release.set_value();
  EXPECT_TRUE(in_time) << "the keystroke waited for a worker thread";
  EXPECT_TRUE(echo_in_time) << "the echo waited for a worker thread: " << output(id);
  auto reply = answered->get_future();
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  type(id, "\x04");  // cat ends; the shell goes with the connection
  std::filesystem::remove(file);
}

TEST_F(TermLab, PtySizeHasAFloorAndResizeHasNone) {
  auto c = connect();
  std::uint32_t id = open(*c, 10, 2);
  type(id, "stty size | sed 's/^/S=/'\n");
  EXPECT_TRUE(wait_for_output(id, "S=5 20"));
  EXPECT_EQ(call("term_resize", {{"id", id}, {"cols", 120}, {"rows", 40}}).value, nullptr);
  type(id, "stty size | sed 's/^/T=/'\n");
  EXPECT_TRUE(wait_for_output(id, "T=40 120"));
  EXPECT_EQ(call("term_resize", {{"id", id}, {"cols", 10}, {"rows", 2}}).value, nullptr);
  type(id, "stty size | sed 's/^/U=/'\n");
  EXPECT_TRUE(wait_for_output(id, "U=2 10"));
}

// The pseudo-terminal starts with the device's own modes, whatever terminal this process runs
// in: here standard input is a terminal whose erase key is ^H.
TEST_F(TermLab, ThePseudoTerminalCarriesNoModesOfThisProcess) {
  int outer = -1, inner = -1;
  ASSERT_EQ(::openpty(&outer, &inner, nullptr, nullptr, nullptr), 0);
  termios modes{};
  ASSERT_EQ(::tcgetattr(inner, &modes), 0);
  modes.c_cc[VERASE] = '\b';
  modes.c_cc[VINTR] = 0x18;  // ^X
  ASSERT_EQ(::tcsetattr(inner, TCSANOW, &modes), 0);
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(inner, 0), 0);
  auto c = connect();
  std::uint32_t id = open(*c);
  type(id, "stty -a | tr ';' '\\n' | sed -n 's/^ *\\(erase\\|intr\\) = /M:\\1=/p'; echo mo\"des\"-done\n");
  EXPECT_TRUE(wait_for_output(id, "modes-done"));
  ::dup2(saved, 0);
  for (int fd : {saved, inner, outer}) ::close(fd);
  std::string out = output(id);
  EXPECT_NE(out.find("M:erase=^?"), std::string::npos) << out;
  EXPECT_NE(out.find("M:intr=^C"), std::string::npos) << out;
}

// A device that allows no pseudo-terminal still gives a terminal: the shell runs without one.
TEST_F(TermLab, ARefusedPseudoTerminalStillOpensTheTerminal) {
  auto c = connect("notty");
  std::uint32_t id = open(*c);
  type(id, "tty; echo sh\"ell\"-ran; exit 4\n");
  EXPECT_TRUE(wait_for_output(id, "shell-ran"));
  EXPECT_NE(output(id).find("not a tty"), std::string::npos) << output(id);
  auto ex = wait_for_exit(id);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["code"], 4);
}

TEST_F(TermLab, EndOfFileThenExitStatus) {
  // The shell lets go of the terminal (the server sends end of file) and exits later.
  auto c = connect();
  std::uint32_t id = open(*c);
  type(id, "exec </dev/null >/dev/null 2>&1; sleep 0.5; exit 7\n");
  auto ex = wait_for_exit(id);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["code"], 7);
}

TEST_F(TermLab, ClosedAndUnknownIds) {
  const json closed = AppError::msg("终端已关闭").to_json();
  EXPECT_EQ(call("term_write", {{"id", 999}, {"data", "x"}}).value, closed);
  EXPECT_EQ(call("term_resize", {{"id", 999}, {"cols", 80}, {"rows", 24}}).value, nullptr);
  EXPECT_EQ(call("term_close", {{"id", 999}}).value, nullptr);

  auto c = connect();
  std::uint32_t id = open(*c);
  type(id, "echo rea\"dy\"\n");
  ASSERT_TRUE(wait_for_output(id, "ready"));
  Outcome o = call("term_close", {{"id", id}});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(wait_for_exit(id).size(), 1u);  // the reader saw the close
  EXPECT_EQ(call("term_write", {{"id", id}, {"data", "x"}}).value, closed);
  EXPECT_EQ(call("term_close", {{"id", id}}).value, nullptr);
  EXPECT_FALSE(c->is_closed());  // only the channel went
}

TEST_F(TermLab, APageThatFallsBehindHoldsBackOnlyItsOwnTerminal) {
  auto c = connect();
  host_.hold_output(1, true);  // the first terminal's page parses nothing for now
  std::uint32_t bulk = open(*c), other = open(*c);
  ASSERT_EQ(bulk, 1u);
  // No echo: a key typed meanwhile must not land in the middle of the output. The writer
  // tells its process id first.
  type(bulk, "stty -echo; sh -c 'echo PID$$:; echo BEGIN$((1)); exec seq 1 1200000'; echo END$((1))\n");

  // It stops at the bound; its channel fills up and the device's window closes on it...
  auto emitted = [&] { return output(bulk).size(); };
  std::size_t stalled = wait_until_stalled(emitted, [&] { return output(bulk).find("BEGIN1") != std::string::npos; });
  ASSERT_GT(stalled, 0u) << "the command's output did not come or never stopped";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(emitted(), stalled);
  EXPECT_LE(stalled, term::OutputBudget::kBound + 64 * 1024);
  // ...and the rest of the flood stays with the writer: on the way there is about the
  // terminal's window twice over (in flight or in libssh, and in the channel's queue) and what
  // the device's server and pseudo-terminal hold, so that an interrupt has little to wait for.
  std::string shown = output(bulk);
  std::size_t mark = shown.find("PID");
  while (mark != std::string::npos && !std::isdigit(static_cast<unsigned char>(shown[mark + 3])))
    mark = shown.find("PID", mark + 3);  // the line itself, not the command's echo
  ASSERT_NE(mark, std::string::npos);
  int writer = std::stoi(shown.substr(mark + 3));
  auto written = lab::bytes_written(writer);
  ASSERT_TRUE(written);
  std::string taken = shown.substr(mark);  // with a carriage return added to every line
  std::uint64_t ahead = *written - (taken.size() - std::count(taken.begin(), taken.end(), '\r'));
  EXPECT_LE(ahead, 2 * term::kWindow + 256 * 1024);

  // ...while the other terminal on the same connection answers, and the stalled one still
  // takes its keystrokes.
  type(other, "echo other-$((6*7))\n");
  EXPECT_TRUE(wait_for_output(other, "other-42", 5s));
  auto t0 = std::chrono::steady_clock::now();
  type(bulk, "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // A slow page: every byte still arrives, in order.
  std::string out;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    host_.release_output(bulk);
    std::this_thread::sleep_for(2ms);
    out = output(bulk);
    if (out.find("END1") != std::string::npos) break;
  }
  std::size_t begin = out.find("BEGIN1\r\n"), end = out.find("END1");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string want;
  for (int i = 1; i <= 1200000; ++i) want += std::to_string(i) + "\r\n";
  std::string got = out.substr(begin + 8, end - begin - 8);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "output lost or reordered";
}

TEST_F(TermLab, IdOfAFailedOpenStaysUsed) {
  auto c = connect();
  auto gone = connect();
  run_sync(rt_, gone->disconnect());
  std::uint32_t first = open(*c);
  EXPECT_THROW(open(*gone), AppError);
  std::uint32_t third = open(*c);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(run_sync(rt_, app_.terms.lock())->size(), 2u);
}

// The commands end to end: term_open gets its connection from the portal like the page's.
class TermCommands : public TermLab {
 protected:
  void SetUp() override {
    ASSERT_NE(lab_->portal_port(), 0) << "the lab runs without the test portal";
    auto port = static_cast<unsigned short>(lab_->portal_port());
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-term-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::string address = "http://127.0.0.1:" + std::to_string(port);
    std::ofstream(dir_ / "portal.txt") << address;
    host_.set_config_dir(dir_);
    auto tokens = lab::http(port, "POST", "/_test/tokens").json();
    host_.keychain().set(auth::kKeychainService, address, tokens["refresh_token"]);
  }
  void TearDown() override {
    run_sync(rt_, app_.disconnect_all());
    // Every terminal's reader has ended before the runtime goes: a reader still waiting on its
    // channel would be resumed later on a runtime and a host that are gone.
    for (std::uint32_t id : opened_) EXPECT_FALSE(wait_for_exit(id, 10s).empty()) << "terminal " << id;
    std::filesystem::remove_all(dir_);
  }
  std::uint32_t term_open(std::uint32_t cols = 80, std::uint32_t rows = 24) {
    Outcome o = call("term_open", {{"lease", "mac"}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(o.ok) << o.value.dump();
    if (!o.ok) return 0;
    opened_.push_back(o.value.get<std::uint32_t>());
    return opened_.back();
  }
  std::filesystem::path dir_;
  std::vector<std::uint32_t> opened_;
};

TEST_F(TermCommands, OpenThroughThePortalAndDisconnectEndsEveryTerminal) {
  std::uint32_t a = term_open(), b = term_open();
  EXPECT_EQ(a, 1u);  // the first terminal of a run
  EXPECT_EQ(b, 2u);
  type(a, "echo u\"p\"\n");
  ASSERT_TRUE(wait_for_output(a, "up"));
  EXPECT_EQ(call("disconnect", {{"lease", "mac"}}).value, nullptr);
  EXPECT_EQ(wait_for_exit(a).size(), 1u);
  EXPECT_EQ(wait_for_exit(b).size(), 1u);
  EXPECT_EQ(call("term_write", {{"id", a}, {"data", "x"}}).value, AppError::msg("终端已关闭").to_json());
  EXPECT_EQ(run_sync(rt_, app_.terms.lock())->size(), 0u);

  // The next open connects anew.
  std::uint32_t c = term_open();
  EXPECT_EQ(c, 3u);
  type(c, "echo aga\"in\"\n");
  EXPECT_TRUE(wait_for_output(c, "again"));
}

// A terminal whose page falls behind holds up no transfer on the same connection.
TEST_F(TermCommands, AStalledTerminalHoldsUpNoTransfer) {
  auto port = static_cast<unsigned short>(lab_->portal_port());
  auto grants = [&] { return lab::http(port, "GET", "/_lab/grants").json()["count"].value("mac", 0); };
  const int grants_before = grants();
  host_.hold_output(1, true);
  std::uint32_t bulk = term_open();
  ASSERT_EQ(bulk, 1u);
  type(bulk, "stty -echo; echo BEGIN$((1)); seq 1 3000000\n");
  auto emitted = [&] { return output(bulk).size(); };
  std::size_t stalled = wait_until_stalled(emitted, [&] { return output(bulk).find("BEGIN1") != std::string::npos; });
  ASSERT_GT(stalled, 0u) << "the command's output did not come or never stopped";
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(emitted(), stalled) << "the terminal did not stall";

  // The device is this machine: its file is a file here.
  std::string bytes(16 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(dir_ / "remote.bin", std::ios::binary) << bytes;
  std::filesystem::create_directories(dir_ / "down");
  Outcome o = call("transfer_start", {{"id", "t-1"},
                                      {"lease", "mac"},
                                      {"direction", "download"},
                                      {"sources", {(dir_ / "remote.bin").string()}},
                                      {"target", (dir_ / "down").string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  nlohmann::ordered_json done;
  for (auto end = std::chrono::steady_clock::now() + 30s; done.is_null() && std::chrono::steady_clock::now() < end;) {
    for (auto& [event, payload] : host_.events())
      if (event == "transfer-done" && payload["id"] == "t-1") done = payload;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(done.is_null()) << "the transfer did not end while the terminal stalled";
  EXPECT_EQ(done.dump(), R"({"id":"t-1","error":null,"cancelled":false,"files":1})");
  std::ifstream in(dir_ / "down" / "remote.bin", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "the download differs";
  EXPECT_EQ(emitted(), stalled);  // the terminal still waits for its page
  EXPECT_EQ(grants(), grants_before + 1) << "the transfer did not share the terminal's connection";

  host_.hold_output(bulk, false);
  host_.release_output(bulk);
}

}  // namespace
}  // namespace quorvel
