// The serial console on the virtual board: UART set-up on either channel, the newline
// rule on the line, polled receive, and printf's text, bounds and pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/fixture.h"

namespace vb::test {
namespace {

using addr::UART0;
using addr::UART1;
using namespace reg::uart;

constexpr uint32_t kTxBufferEmpty = 0x2;
constexpr double kMclk = 20e6;
constexpr Cycle kByteCycles = 160 * (10 + 1);  // ten bits of 16 clocks of MCLK / 11: divisor 10

class Console : public FirmwareTest {
 protected:
  // main's state when it starts printing: 20 MHz, ports set, console on UART 0.
  void open_console() {
    clock_and_ports();
    call("console_init", {115200});
    board.sim().accesses.clear();
  }
  static std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
};

std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// --- UartInit --------------------------------------------------------------------------

struct ChannelCase {
  int32_t ch;
  uint32_t base;
  int uart;  // the model that must receive the set-up
};
class ConsoleInitChannel : public Console, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ConsoleInitChannel, WritesTheFiveRegistersInOrderThenReadsTheReceiverOnce) {
  const ChannelCase& c = GetParam();
  clock_and_ports();
  board.sim().accesses.clear();
  call("UartInit", {static_cast<uint32_t>(c.ch), 115200});

  struct Expected {
    uint32_t offset;
    bool write;
    uint8_t size;
    uint32_t value;
  };
  const Expected expected[] = {{UFCON, true, 4, 0x00}, {UMCON, true, 4, 0x00}, {ULCON, true, 4, 0x03},
                               {UCON, true, 4, 0x45},  {UBRDIV, true, 4, 10},  {URXH, false, 1, 0}};
  const std::vector<Access>& log = board.sim().accesses;
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("access " + std::to_string(i));
    EXPECT_EQ(log[i].addr, c.base + expected[i].offset);
    EXPECT_EQ(log[i].write, expected[i].write);
    EXPECT_EQ(log[i].size, expected[i].size);
    if (expected[i].write) {
      EXPECT_EQ(log[i].value, expected[i].value);
    }
  }
  Uart& u = board.uart(c.uart);
  EXPECT_EQ(u.divisor(), 10u);
  EXPECT_NEAR(u.baud(), 113636.4, 0.1);  // 20 MHz / (16 x 11)
  EXPECT_EQ(u.control(), 0x45u);
  EXPECT_EQ(board.uart(1 - c.uart).control(), 0u) << "the other channel is left alone";
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleInitChannel,
                         ::testing::Values(ChannelCase{0, UART0, 0}, ChannelCase{1, UART1, 1},
                                           ChannelCase{2, UART1, 1}, ChannelCase{-1, UART1, 1}),
                         [](const auto& info) {
                           return info.param.ch < 0 ? std::string("Minus1")
                                                    : "Ch" + std::to_string(info.param.ch);
                         });

struct BaudCase {
  int32_t baud;
  uint32_t divisor;
  double line_baud;  // MCLK / (16 x (divisor + 1)): what the line runs at
};
class ConsoleInitBaud : public Console, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(ConsoleInitBaud, DivisorIsTheTruncatedQuotientAndTooSlowARateGetsTheSlowest) {
  const BaudCase& c = GetParam();
  clock_and_ports();
  board.sim().accesses.clear();
  call("UartInit", {0, static_cast<uint32_t>(c.baud)});  // returns: no trap for 0
  EXPECT_EQ(writes_to(board.sim(), UART0 + UBRDIV), std::vector<uint32_t>{c.divisor});
  // The rate on the line, from the length of one byte of ten bits.
  call("putch", {'U'});
  const auto& tx = board.uart0().transmitted();
  ASSERT_EQ(tx.size(), 1u);
  const double baud = 10.0 * kMclk / static_cast<double>(tx[0].end - tx[0].start);
  RecordProperty("line_baud", std::to_string(baud));
  EXPECT_NEAR(baud, c.line_baud, c.line_baud * 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleInitBaud,
                         ::testing::Values(BaudCase{115200, 10, 113636.36}, BaudCase{9600, 130, 9541.98},
                                           BaudCase{1250000, 1, 625000.0},
                                           BaudCase{20, 62500, 19.99968},  // the slowest rate that fits
                                           BaudCase{19, 0xFFFF, 19.0735},  // would wrap to 253: 4921 baud
                                           BaudCase{1, 0xFFFF, 19.0735}, BaudCase{0, 0xFFFF, 19.0735},
                                           BaudCase{-9600, 0xFFFF, 19.0735}),
                         [](const auto& info) {
                           int32_t b = info.param.baud;
                           return (b < 0 ? "Minus" : "Baud") + std::to_string(b < 0 ? -b : b);
                         });

TEST_F(Console, UartInitDropsTheByteThatWasWaiting) {
  clock_and_ports();
  board.type("Q");
  call("UartInit", {0, 115200});
  EXPECT_EQ(call("kbhit"), 0u) << "the byte from before the set-up does not count as received";
  // The receiver still works: the next byte is the one that arrives after the call.
  board.type("R", board.sim().time() + ms_to_ps(1));
  EXPECT_EQ(call("getch"), uint32_t{'R'});
}

// --- transmit ----------------------------------------------------------------------------

struct SendCase {
  const char* name;
  const char* fn;  // "putch": one call per byte; "puts" / "UartSendString": one call
  int ch;
  std::string text;
  std::string line;
};
class ConsoleSend : public Console, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ConsoleSend, PutsOnTheLineOnlyTheBytesAndTheCarriageReturnBeforeEachNewline) {
  const SendCase& c = GetParam();
  open_console();
  call("UartInit", {1, 115200});
  const std::string fn = c.fn;
  if (fn == "putch") {
    for (unsigned char b : c.text) call("putch", {b});
  } else if (fn == "puts") {
    call("puts", {put_string(c.text)});
  } else {
    call("UartSendString", {static_cast<uint32_t>(c.ch), put_string(c.text)});
  }
  EXPECT_EQ(hex(board.uart(c.ch).transcript()), hex(c.line));
  EXPECT_EQ(board.uart(1 - c.ch).transcript(), "") << "nothing on the other channel";
}

std::string upper_half() {
  std::string s;
  for (int b = 0x80; b <= 0xFF; ++b) s.push_back(static_cast<char>(b));
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Console, ConsoleSend,
    ::testing::Values(SendCase{"PutchNewline", "putch", 0, "\n", "\r\n"},
                      SendCase{"PutchCarriageReturn", "putch", 0, "\r", "\r"},
                      SendCase{"PutchTopBytes", "putch", 0, "\x80\xFF", "\x80\xFF"},
                      SendCase{"PutsCarriageReturnNewline", "puts", 0, "\r\n", "\r\r\n"},
                      SendCase{"PutsAddsNoLineEnd", "puts", 0, "abc", "abc"},
                      SendCase{"PutsEveryNewline", "puts", 0, "a\nb\n\n", "a\r\nb\r\n\r\n"},
                      SendCase{"PutsUpperHalfAsIs", "puts", 0, upper_half(), upper_half()},
                      SendCase{"SendStringOnUart1", "UartSendString", 1, "x\ny", "x\r\ny"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, EachByteWaitsForAnEmptyBufferThenPausesThenGoesOutWithoutWaitingForTheLine) {
  open_console();
  board.machine().set_fast_forward(false);  // every status read is executed and logged
  // A goes straight on to the line, the newline's carriage return into the holding
  // register; the line feed must wait until A has left and the CR has moved on, and C
  // after it. The CR has a poll and a pause of its own like every other byte.
  call("putch", {'A'});
  call("putch", {'\n'});
  call("putch", {'C'});
  const Cycle returned = board.sim().now();
  EXPECT_EQ(board.console(), "A\r\nC");

  const std::vector<Access>& log = board.sim().accesses;
  std::vector<size_t> tx;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].write && log[i].addr == UART0 + UTXH) tx.push_back(i);
  ASSERT_EQ(tx.size(), 4u);
  size_t from = 0;
  for (size_t w : tx) {
    // Only status reads before the write; the last one saw the buffer empty, every earlier one full.
    ASSERT_GT(w, from);
    for (size_t i = from; i < w; ++i) {
      ASSERT_EQ(log[i].addr, UART0 + UTRSTAT);
      EXPECT_EQ((log[i].value & kTxBufferEmpty) != 0, i == w - 1) << "status read " << i;
    }
    EXPECT_GE(log[w].cycle - log[w - 1].cycle, 40u) << "sysUtilsDelay(10) between the status and the write";
    from = w + 1;
  }
  EXPECT_EQ(tx[1] - tx[0], 2u) << "the carriage return found the holding register empty";
  EXPECT_GT(tx[2] - tx[1], 2u) << "the line feed had to wait for the holding register";
  EXPECT_GT(tx[3] - tx[2], 2u) << "so did C";
  // putch returns once the byte is in the buffer, with the byte still on the line.
  EXPECT_LT(returned, board.uart0().transmitted().back().end);
}

// --- receive --------------------------------------------------------------------------------

struct GetchCase {
  const char* name;
  int received;  // -1: nothing
  uint32_t result;
  size_t urxh_reads;
};
class ConsoleGetch : public Console, public ::testing::WithParamInterface<GetchCase> {};

TEST_P(ConsoleGetch, ReturnsTheWaitingByteOrMinusOneWithoutTouchingTheReceiver) {
  open_console();
  if (GetParam().received >= 0)
    board.uart0().receive_byte(static_cast<uint8_t>(GetParam().received), board.sim().time());
  EXPECT_EQ(call("UartGetch", {0}), GetParam().result);
  EXPECT_EQ(reads_of(board.sim(), UART0 + URXH), GetParam().urxh_reads);
  EXPECT_EQ(call("kbhit"), 0u) << "nothing left waiting";
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleGetch,
                         ::testing::Values(GetchCase{"Nothing", -1, 0xFFFFFFFF, 0},
                                           GetchCase{"Byte0xFF", 0xFF, 255, 1},
                                           GetchCase{"Byte0x00", 0x00, 0, 1},
                                           GetchCase{"Esc", 0x1B, 0x1B, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, KbhitShowsAWaitingByteUntilGetkeyReadsIt) {
  open_console();
  EXPECT_EQ(call("kbhit"), 0u);
  board.type("\xE9");
  EXPECT_EQ(call("kbhit"), 1u);
  EXPECT_EQ(call("kbhit"), 1u) << "asking does not consume";
  EXPECT_EQ(call("getkey"), 0xE9u);
  EXPECT_EQ(call("kbhit"), 0u);
}

TEST_F(Console, GetchWaitsForAByteThatArrivesLater) {
  open_console();
  const Picos arrives = board.sim().time() + ms_to_ps(3);
  board.type("Z", arrives);
  EXPECT_EQ(call("getch"), uint32_t{'Z'});
  EXPECT_GE(board.sim().time(), arrives);
  EXPECT_LT(board.sim().time(), arrives + us_to_ps(2)) << "returns within a few polls of the arrival";
}

// --- printf -----------------------------------------------------------------------------------

// The supervisor stack region around printf's frame and the rest of SDRAM above it.
constexpr uint32_t kFillLow = Board::kSvcStackTop - 0x2000,
                   kFillHigh = Machine::kSdramBase + Machine::kSdramSize;
constexpr uint8_t kFill = 0xA5;

struct FrameRun {
  std::vector<uint8_t> memory;  // [kFillLow, kFillHigh) after the call
  std::array<uint32_t, 8> r4_r11;
  uint32_t sp;
};

class ConsolePrintfLength : public Console, public ::testing::WithParamInterface<size_t> {
 protected:
  // printf(fmt) over a stack region filled with a pattern and known callee-saved registers.
  FrameRun run_printf(uint32_t fmt) {
    std::vector<uint8_t> fill(kFillHigh - kFillLow, kFill);
    board.machine().load(kFillLow, fill.data(), static_cast<uint32_t>(fill.size()));
    for (int r = 4; r <= 11; ++r) board.machine().set_reg(r, 0x11111111u * static_cast<uint32_t>(r - 3));
    call("printf", {fmt, 0, 0, 0});
    FrameRun out;
    out.memory.resize(fill.size());
    board.machine().read_bytes(kFillLow, out.memory.data(), static_cast<uint32_t>(out.memory.size()));
    for (int r = 4; r <= 11; ++r) out.r4_r11[r - 4] = board.machine().reg(r);
    out.sp = board.machine().reg(13);
    return out;
  }
};

TEST_P(ConsolePrintfLength, SendsAtMost255CharactersAndWritesNothingOutsideItsFrame) {
  const size_t length = GetParam();
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(i < 255 ? 'a' + i % 26 : 'Z'));
  const std::string kept = text.substr(0, 255);
  open_console();

  // The reference: the same first 255 characters, which fit, from the same address.
  FrameRun fits = run_printf(put_string(kept));
  FrameRun run = run_printf(put_string(text));
  EXPECT_EQ(board.console(), kept + kept);

  EXPECT_EQ(run.sp, Board::kSvcStackTop);
  for (int r = 4; r <= 11; ++r)
    EXPECT_EQ(run.r4_r11[r - 4], 0x11111111u * static_cast<uint32_t>(r - 3)) << "r" << r;

  // Above the caller's stack pointer nothing changed.
  const size_t sp_at = Board::kSvcStackTop - kFillLow;
  EXPECT_TRUE(
      std::all_of(run.memory.begin() + sp_at, run.memory.end(), [](uint8_t b) { return b == kFill; }));
  // The formatted text, cut and terminated, lies in the frame below it...
  std::string needle = kept + '\0';
  auto at = std::search(run.memory.begin(), run.memory.begin() + sp_at, needle.begin(), needle.end());
  ASSERT_NE(at, run.memory.begin() + sp_at) << "the text and its NUL are not on the stack";
  // ...and from the array up to the stack pointer the frame holds exactly what it holds for
  // a text that fits: no character beyond the 255th reached the saved registers.
  const size_t array_at = static_cast<size_t>(at - run.memory.begin());
  EXPECT_TRUE(
      std::equal(run.memory.begin() + array_at, run.memory.begin() + sp_at, fits.memory.begin() + array_at));
  RecordProperty(
      "printf_stack_bytes",
      std::to_string(sp_at - static_cast<size_t>(std::find_if(run.memory.begin(), run.memory.end(),
                                                              [](uint8_t b) { return b != kFill; }) -
                                                 run.memory.begin())));
}

INSTANTIATE_TEST_SUITE_P(Console, ConsolePrintfLength, ::testing::Values(255, 256, 300),
                         [](const auto& info) { return "Length" + std::to_string(info.param); });

struct FormatCase {
  const char* name;
  const char* fmt;
  uint32_t r1;  // an int argument before the double, when the format has one
  double value;
  const char* line;
};
class ConsolePrintfFormat : public Console, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ConsolePrintfFormat, FormatsFloatingPointWithTheLibraryConversions) {
  const FormatCase& c = GetParam();
  open_console();
  uint64_t bits;
  std::memcpy(&bits, &c.value, sizeof bits);
  // A double after the format goes in r2:r3 (an even register pair), r1 carries an int.
  call("printf", {put_string(c.fmt), c.r1, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)});
  EXPECT_EQ(board.console(), c.line);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsolePrintfFormat,
                         ::testing::Values(FormatCase{"F", "%f", 0, 3.14159, "3.141590"},
                                           FormatCase{"PointTwoF", "%.2f", 0, 2.5, "2.50"},
                                           FormatCase{"E", "%e", 0, 12345.678, "1.234568e+04"},
                                           FormatCase{"IntThenWidth", "%d|%8.3f", 7, -3.14159, "7|  -3.142"},
                                           FormatCase{"RoundsUpWithNewline", "T=%.1f\n", 0, 9.96,
                                                      "T=10.0\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, PrintfReturnsOnceTheLastCharacterIsInTheBuffer) {
  open_console();
  call("printf", {put_string("hello\n"), 0, 0, 0});
  const Cycle returned = board.sim().now();
  EXPECT_EQ(board.console(), "hello\r\n");
  const std::vector<Access>& log = board.sim().accesses;
  auto last = std::find_if(log.rbegin(), log.rend(),
                           [](const Access& a) { return a.write && a.addr == UART0 + UTXH; });
  ASSERT_NE(last, log.rend());
  EXPECT_EQ(writes_to(board.sim(), UART0 + UTXH).size(), 7u);
  // The last byte was written before the return, and is still on the line then.
  EXPECT_LT(last->cycle, returned);
  EXPECT_GT(board.uart0().transmitted().back().end, returned);
}

// The firmware refills the holding register while the previous byte is still shifting out
// (it waits for "transmit buffer empty", not "transmitter empty"), so a text keeps the line
// busy: no idle time between bytes, the whole text in its number of byte times.
TEST_F(Console, PrintfKeepsTheLineBusyFromTheFirstByteToTheLast) {
  open_console();
  const std::string text = "0123456789abcdefghij";
  call("printf", {put_string(text), 0, 0, 0});
  const auto& tx = board.uart0().transmitted();
  ASSERT_EQ(tx.size(), text.size());
  for (size_t i = 1; i < tx.size(); ++i) EXPECT_EQ(tx[i].start, tx[i - 1].end) << "gap before byte " << i;
  EXPECT_EQ(tx.back().end - tx.front().start, text.size() * kByteCycles) << "88 us a byte at 20 MHz";
}

}  // namespace
}  // namespace vb::test
