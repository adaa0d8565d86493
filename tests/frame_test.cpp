// Library frame: initialisation, the log level and sink behind orrim_printf,
// the assertion hook, the default allocation pair and the bounded string copy.

#include <gtest/gtest.h>

#include <orrim.h>

#include "support/log_capture.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using orrim_test::LogCapture;

// ---------------------------------------------------------------------------
// Child processes with a piped standard output

struct ChildResult {
    // Everything the child wrote to its standard output, whether through stdio or straight to the
    // descriptor, in the order it reached the pipe.
    std::string output;
    // The raw status from waitpid, to be read with the helpers below. It stays 0, which looks like
    // a clean exit, when the pipe or fork fails; the test has already been marked as failed by
    // then.
    int status = 0;
};

// Runs `body` in a forked child whose standard output is a pipe, fully
// buffered as it would be under a pipe or a file, so that anything the child
// does not flush before it dies is lost. The child flushes and exits with 0
// when `body` returns.
ChildResult run_in_child(const std::function<void()> &body) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    // The child inherits a copy of the stdio buffers. Text still waiting in them would be written
    // a second time when the child flushes, and would end up in the captured output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        // From here on both stdio and direct writes to STDOUT_FILENO go into the pipe. The
        // original descriptor is no longer needed after that.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        // Static, because stdout keeps using the buffer after setvbuf returns, up to the last
        // flush.
        static char buffer[BUFSIZ];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        body();
        std::fflush(stdout);
        // Leaves without running exit handlers or destructors of static objects, which belong to
        // the test program in the parent.
        _exit(0);
    }
    // The parent must give up its own copy of the write end. While one is open, read would wait
    // for more data instead of reporting the end.
    close(fds[1]);
    char chunk[256];
    // Reads to the end before waiting for the child. The other way round, a child that fills the
    // pipe would block in write while the parent blocks in waitpid.
    for (;;) {
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got > 0) {
            // A read interrupted by a signal is tried again; end of file or another error ends the
            // loop.
            result.output.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Which of the two signals a trap instruction raises depends on the processor, so both count.
bool killed_by_trap(int status) {
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGILL || WTERMSIG(status) == SIGTRAP);
}

// A sink for child processes: writes "sink:" and the text straight to the
// descriptor, past stdio, so its output can be told apart from printf's.
int marker_sink(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Takes the first variable argument as the text and ignores the format. This works only
    // because the library calls its sink with "%s" and the finished text; with another format the
    // argument could be missing or of another type.
    const char *text = va_arg(arguments, const char *);
    va_end(arguments);
    std::string line = std::string("sink:") + text;
    return static_cast<int>(write(STDOUT_FILENO, line.data(), line.size()));
}

// A sink that only counts its calls.
int counted_calls = 0;
// The counter is shared by several tests, so each one sets it to zero before installing this sink.
int counting_sink(const char *, ...) {
    ++counted_calls;
    return 0;
}

// ---------------------------------------------------------------------------
// Version

TEST(FrameVersion, NumberAgreesWithTheHeaderMacros) {
    // The number is major * 10000 + minor * 100 + patch, so 1.2.3 would be 10203. A minor or patch
    // of 100 would carry into the part above it and the divisions below would give wrong answers.
    static_assert(ORRIM_VERSION_MINOR < 100 && ORRIM_VERSION_PATCH < 100,
                  "minor and patch must fit two decimal digits of the number");
    const int number = orrim_version_number();
    EXPECT_EQ(number, ORRIM_VERSION_NUMBER);
    EXPECT_EQ(number / 10000, ORRIM_VERSION_MAJOR);
    EXPECT_EQ(number / 100 % 100, ORRIM_VERSION_MINOR);
    EXPECT_EQ(number % 100, ORRIM_VERSION_PATCH);
}

TEST(FrameVersion, StringAgreesWithTheHeaderMacrosAndIsStatic) {
    const char *version = orrim_version_string();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, ORRIM_VERSION_STRING);
    EXPECT_EQ(std::string(version), std::to_string(ORRIM_VERSION_MAJOR) + "." +
                                        std::to_string(ORRIM_VERSION_MINOR) + "." +
                                        std::to_string(ORRIM_VERSION_PATCH));
    // Compares addresses, not text: a second call must return the same pointer.
    EXPECT_EQ(orrim_version_string(), version);
}

// ---------------------------------------------------------------------------
// Initialisation

TEST(FrameInit, InitReturnsOkOnEveryCallAndTermDoesNothing) {
    // Covers repeated pairs of init and term, and then term calls without a matching init.
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(orrim_init(), ORRIM_OK);
        orrim_term();
    }
    orrim_term();
    orrim_term();
    // The literal pins the numeric value of ORRIM_OK, and init has to work again after the surplus
    // term calls.
    EXPECT_EQ(orrim_init(), 1);
}

// ---------------------------------------------------------------------------
// Logging

TEST(FrameLog, LevelFilterIsASignedComparison) {
    // A message passes when its level is not above the log level. Compared as unsigned numbers,
    // INT_MIN and -1 would rank above INT_MAX, and the first two rows would come out differently.
    struct Case {
        int log_level;
        const char *printed;  // messages "m<level>" below that reached the sink
    };
    const Case cases[] = {
        {INT_MIN, "mINT_MIN"},
        {-1, "mINT_MIN m-1"},
        {ORRIM_LOG_LEVEL_NONE, "mINT_MIN m-1 m0"},
        {ORRIM_LOG_LEVEL_ERROR, "mINT_MIN m-1 m0 m1"},
        {2, "mINT_MIN m-1 m0 m1 m2"},
        {ORRIM_LOG_LEVEL_DEBUG, "mINT_MIN m-1 m0 m1 m2 m3"},
        {INT_MAX, "mINT_MIN m-1 m0 m1 m2 m3 mINT_MAX"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("log level " + std::to_string(c.log_level));
        LogCapture capture(c.log_level);
        // The same seven messages are sent in rising order for each row, so the expected text
        // grows by one entry as the limit passes the next level.
        orrim_printf(INT_MIN, "mINT_MIN");
        orrim_printf(-1, "m%d", -1);
        orrim_printf(0, "m%d", 0);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "m%d", 1);
        orrim_printf(2, "m%d", 2);
        orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "m%d", 3);
        orrim_printf(INT_MAX, "mINT_MAX");
        std::string printed;
        for (const std::string &line : capture.lines()) {
            // Joins the lines with single spaces, so one string comparison covers which messages
            // arrived and in what order.
            printed += (printed.empty() ? "" : " ") + line;
        }
        EXPECT_EQ(printed, c.printed);
    }
    EXPECT_EQ(LogCapture::calls_with_other_format(), 0);
}

TEST(FrameLog, SinkGetsTheFinishedTextUnderFormatPercentS) {
    LogCapture capture(ORRIM_LOG_LEVEL_DEBUG);
    orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "[%s] sequence %d, %u bytes, %.1f ms %%\n", "endpoint", -7,
                 42u, 1.25);
    // Conversions inside the finished text are not conversions any more.
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "%s", "100%d %s %n");
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "plain");
    ASSERT_EQ(capture.lines().size(), 3u);
    // 1.25 is stored exactly, and the tie rounds to the even digit, hence 1.2 and not 1.3.
    EXPECT_EQ(capture.lines()[0], "[endpoint] sequence -7, 42 bytes, 1.2 ms %\n");
    EXPECT_EQ(capture.lines()[1], "100%d %s %n");
    EXPECT_EQ(capture.lines()[2], "plain");
    EXPECT_EQ(LogCapture::calls_with_other_format(), 0);
}

TEST(FrameLog, LongTextIsCutTo4095Characters) {
    // The buffer includes the terminating NUL, which leaves 4095 characters. The cases below are
    // written for this size.
    ASSERT_EQ(ORRIM_LOG_BUFFER_BYTES, 4096);
    struct Case {
        size_t length;
        size_t delivered;
    };
    // Covers both sides of the limit: 4095 arrives whole and 4096 loses one character. The empty
    // text must still reach the sink once, as an empty line.
    const Case cases[] = {{0, 0}, {4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        std::string text;
        for (size_t i = 0; i < c.length; ++i) {
            // Neighbouring characters differ, so text that is shifted or cut at the wrong end does
            // not compare equal.
            text += static_cast<char>('a' + i % 26);
        }
        LogCapture capture(ORRIM_LOG_LEVEL_ERROR);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "%s", text.c_str());
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0], text.substr(0, c.delivered));
    }
}

TEST(FrameLog, CutAppliesToTheFormattedTextNotTheFormat) {
    const std::string head(4090, 'x');
    LogCapture capture(ORRIM_LOG_LEVEL_ERROR);
    // The format is four characters long, but the result is 4090 + 9 = 4099. The limit leaves room
    // for 4095 - 4090 = 5 digits of the number.
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "%s%d", head.c_str(), 123456789);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], head + "12345");
}

TEST(FrameLog, ANewSinkReplacesTheOldOne) {
    counted_calls = 0;
    orrim_set_printf_function(&counting_sink);
    // Level 0 passes the filter at the default log level of 0, so none has to be set first.
    orrim_printf(0, "to the counting sink");
    EXPECT_EQ(counted_calls, 1);
    {
        LogCapture capture(ORRIM_LOG_LEVEL_ERROR);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "to the capture");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"to the capture"});
    }
    // Still 1: the message sent to the capture did not also reach the sink it replaced.
    EXPECT_EQ(counted_calls, 1);
}

TEST(FrameLog, DefaultsPrintOnlyLevelZeroThroughPrintf) {
    // Every test leaves the level at 0 and the sink at printf, as at load.
    const ChildResult child = run_in_child([] {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "error\n");
        orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "debug\n");
        orrim_printf(0, "level zero %d\n", 0);
    });
    EXPECT_TRUE(exited_cleanly(child.status));
    EXPECT_EQ(child.output, "level zero 0\n");
}

TEST(FrameLog, NullSinkRestoresPrintf) {
    const ChildResult child = run_in_child([] {
        orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
        orrim_set_printf_function(&marker_sink);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "first %d\n", 1);
        orrim_set_printf_function(nullptr);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "second %s|%d\n", "x", 2);
        // The text holds a conversion and must come out unchanged, so the default path may not use
        // the message as a format either.
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "%s", "100%d\n");
        orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "filtered\n");
    });
    EXPECT_TRUE(exited_cleanly(child.status));
    // The marker sink writes past stdio, so its line comes out first.
    EXPECT_EQ(child.output, "sink:first 1\nsecond x|2\n100%d\n");
}

// ---------------------------------------------------------------------------
// Log function

struct LoggedMessage {
    // The pointer is compared as an address; it shows which registration delivered the message.
    void *context;
    int level;
    std::string text;

    bool operator==(const LoggedMessage &other) const {
        return context == other.context && level == other.level && text == other.text;
    }
};
// The context pointer is itself one of the values under test, so the recording function collects
// messages here instead of reaching its storage through that pointer.
std::vector<LoggedMessage> logged;

void recording_log_function(void *context, int level, const char *text) {
    // The text is copied into a std::string, so the record does not depend on how long the
    // caller's buffer lives.
    logged.push_back({context, level, text});
}

// Sets the recording log function for one scope and takes it away after.
class LogFunctionScope {
public:
    explicit LogFunctionScope(void *context) {
        logged.clear();
        orrim_set_log_function(&recording_log_function, context);
    }
    // Clears the records as well, so expectations on `logged` belong inside the scope. The
    // function is removed even if a test replaced its context in the meantime.
    ~LogFunctionScope() {
        orrim_set_log_function(nullptr, nullptr);
        logged.clear();
    }
    // The destructor of a copy would remove the log function while the original scope is still
    // running.
    LogFunctionScope(const LogFunctionScope &) = delete;
    LogFunctionScope &operator=(const LogFunctionScope &) = delete;
};

// For child processes: writes "function <level>:" and the text straight to
// the descriptor, past stdio.
void marker_log_function(void * /*context*/, int level, const char *text) {
    // The level is part of the line, so the child's output shows that it was passed on.
    const std::string line = "function " + std::to_string(level) + ":" + text;
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

// Sends each message twice, first to a printf sink and then to the log function, and uses the text
// of the first run as the expected value of the second. Formatting and cutting therefore have to
// be identical on both routes.
TEST(FrameLogFunction, GetsThePrintfSinksTextAndTheMessagesLevel) {
    // Longer than the 4095 characters that are delivered, so both routes have to cut it at the
    // same place.
    const std::string long_text(5000, 'q');
    struct Case {
        const char *name;
        int level;
        std::function<void(int)> print;
    };
    const Case cases[] = {
        {"error with conversions", ORRIM_LOG_LEVEL_ERROR,
         [](int level) {
             orrim_printf(level, "[%s] sequence %d, %u bytes, %.1f ms %%\n", "endpoint", -7, 42u,
                          1.25);
         }},
        {"debug", ORRIM_LOG_LEVEL_DEBUG,
         [](int level) { orrim_printf(level, "[orrim] debug %s\n", "trace"); }},
        {"level 0", 0, [](int level) { orrim_printf(level, "zero"); }},
        {"level 2", 2, [](int level) { orrim_printf(level, "two %d", 2); }},
        {"conversions in the text", ORRIM_LOG_LEVEL_ERROR,
         [](int level) { orrim_printf(level, "%s", "100%d %s %n"); }},
        {"empty", ORRIM_LOG_LEVEL_ERROR, [](int level) { orrim_printf(level, "%s", ""); }},
        {"longer than the buffer", ORRIM_LOG_LEVEL_DEBUG,
         [&long_text](int level) { orrim_printf(level, "%s", long_text.c_str()); }},
    };
    // Its address is the only thing used; the value is never read.
    int context_target = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string printf_text;
        {
            // The braces end the capture before the log function is installed, so the first run
            // reaches the sink alone.
            LogCapture capture(ORRIM_LOG_LEVEL_DEBUG);
            c.print(c.level);
            ASSERT_EQ(capture.lines().size(), 1u);
            printf_text = capture.lines()[0];
        }
        // Set explicitly for the second run, which has no capture to set the level.
        orrim_log_level(ORRIM_LOG_LEVEL_DEBUG);
        {
            LogFunctionScope scope(&context_target);
            c.print(c.level);
            EXPECT_EQ(logged,
                      (std::vector<LoggedMessage>{{&context_target, c.level, printf_text}}));
        }
        // Puts back level 0, the state that the test of the defaults expects to find.
        orrim_log_level(ORRIM_LOG_LEVEL_NONE);
    }
    EXPECT_EQ(LogCapture::calls_with_other_format(), 0);
}

TEST(FrameLogFunction, LongTextIsCutTo4095CharactersWithNoMarker) {
    const std::string text(4096 + 100, 'r');
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    {
        LogFunctionScope scope(nullptr);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "%s", text.c_str());
        ASSERT_EQ(logged.size(), 1u);
        // The text must stop after 4095 of the 4196 characters. Equality also rules out an
        // ellipsis or other marker in place of the last ones.
        EXPECT_EQ(logged[0].text, text.substr(0, ORRIM_LOG_BUFFER_BYTES - 1));
    }
    orrim_log_level(ORRIM_LOG_LEVEL_NONE);
}

TEST(FrameLogFunction, TakesPrecedenceOverThePrintfSinkUntilSetToNull) {
    int first_context = 0;
    int second_context = 0;
    counted_calls = 0;
    orrim_set_printf_function(&counting_sink);
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    {
        LogFunctionScope scope(&first_context);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "one\n");
        // Setting a printf sink while a log function is set does not take
        // the messages back.
        orrim_set_printf_function(&counting_sink);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "two\n");
        // Registers the same function again with another context. The third message must carry the
        // new pointer, so function and context are replaced together.
        orrim_set_log_function(&recording_log_function, &second_context);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "three\n");
        // Checked inside the scope: none of the three messages may have reached the printf sink as
        // well.
        EXPECT_EQ(counted_calls, 0);
        EXPECT_EQ(logged, (std::vector<LoggedMessage>{
                              {&first_context, ORRIM_LOG_LEVEL_ERROR, "one\n"},
                              {&first_context, ORRIM_LOG_LEVEL_ERROR, "two\n"},
                              {&second_context, ORRIM_LOG_LEVEL_ERROR, "three\n"},
                          }));
    }
    // Without the log function the printf sink takes the messages again.
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "four\n");
    // Message four went to the counting sink and not to plain printf, so the sink set earlier was
    // kept while the log function was in charge.
    EXPECT_EQ(counted_calls, 1);
    EXPECT_TRUE(logged.empty());
    // Both settings are global to the process, so the test puts back the sink and the level for
    // the tests after it.
    orrim_set_printf_function(nullptr);
    orrim_log_level(ORRIM_LOG_LEVEL_NONE);
}

TEST(FrameLogFunction, LevelFilterApplies) {
    struct Case {
        int log_level;
        std::vector<int> delivered;  // levels of the messages below that arrive
    };
    const Case cases[] = {
        {INT_MIN, {INT_MIN}},
        {ORRIM_LOG_LEVEL_NONE, {INT_MIN, -1, 0}},
        {ORRIM_LOG_LEVEL_ERROR, {INT_MIN, -1, 0, 1}},
        {2, {INT_MIN, -1, 0, 1, 2}},
        {ORRIM_LOG_LEVEL_DEBUG, {INT_MIN, -1, 0, 1, 2, 3}},
        {INT_MAX, {INT_MIN, -1, 0, 1, 2, 3, INT_MAX}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("log level " + std::to_string(c.log_level));
        orrim_log_level(c.log_level);
        // Created anew for each row, which empties the records of the previous one.
        LogFunctionScope scope(nullptr);
        for (const int level : {INT_MIN, -1, 0, 1, 2, 3, INT_MAX}) {
            orrim_printf(level, "m%d", level);
        }
        std::vector<int> delivered;
        for (const LoggedMessage &message : logged) {
            // The text names the level it was sent with, so this catches a message delivered under
            // a level other than its own.
            EXPECT_EQ(message.text, "m" + std::to_string(message.level));
            delivered.push_back(message.level);
        }
        EXPECT_EQ(delivered, c.delivered);
    }
    orrim_log_level(ORRIM_LOG_LEVEL_NONE);
}

TEST(FrameLogFunction, TakesTheEndpointsMessages) {
    orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
    {
        LogFunctionScope scope(nullptr);
        orrim_config_t config;
        orrim_default_config(&config);
        // A time that is not a number makes creation fail, which leaves no endpoint to destroy and
        // one error message to look for. It must arrive through the log function like a direct
        // orrim_printf call.
        EXPECT_EQ(orrim_endpoint_create(&config, std::nan("")), nullptr);
        EXPECT_EQ(
            logged,
            (std::vector<LoggedMessage>{
                {nullptr, ORRIM_LOG_LEVEL_ERROR, "[endpoint] invalid time: nan is not finite\n"},
            }));
    }
    orrim_log_level(ORRIM_LOG_LEVEL_NONE);
}

TEST(FrameLogFunction, NullFunctionRestoresTheDefaultPrintf) {
    const ChildResult child = run_in_child([] {
        orrim_log_level(ORRIM_LOG_LEVEL_ERROR);
        orrim_set_log_function(&marker_log_function, nullptr);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "first %d\n", 1);
        orrim_printf(ORRIM_LOG_LEVEL_DEBUG, "filtered\n");
        // No other sink was set in this child, so clearing the function leads back to printf. The
        // debug message before it was dropped by the level filter and shows up nowhere.
        orrim_set_log_function(nullptr, nullptr);
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "second %s\n", "x");
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "%s", "100%d\n");
    });
    EXPECT_TRUE(exited_cleanly(child.status));
    // The marker function writes past stdio, so its line comes out first.
    EXPECT_EQ(child.output, "function 1:first 1\nsecond x\n100%d\n");
}

// ---------------------------------------------------------------------------
// Assertion hook

struct AssertCall {
    std::string condition;
    std::string function;
    std::string file;
    // The last call's values are kept and the calls are counted, so a hook that ran twice would be
    // noticed.
    int line = 0;
    int calls = 0;
};
AssertCall recorded_assert;

// Returns normally, so the code after a call through the hook goes on; the default handler ends
// the process instead.
void recording_assert(const char *condition, const char *function, const char *file, int line) {
    recorded_assert.condition = condition;
    recorded_assert.function = function;
    recorded_assert.file = file;
    recorded_assert.line = line;
    ++recorded_assert.calls;
}

TEST(FrameAssert, SetStoresTheHookAndNullRestoresTheDefault) {
    // The hook is a variable holding a function pointer. Its value is saved before the change
    // because the end of the test compares against it.
    const orrim_assert_function_t default_handler = orrim_assert_function;
    ASSERT_NE(default_handler, nullptr);

    recorded_assert = {};
    orrim_set_assert_function(&recording_assert);
    EXPECT_EQ(orrim_assert_function, &recording_assert);
    // Called through the variable, so the installed hook must receive the four arguments unchanged
    // and in this order.
    orrim_assert_function("a < b", "some_function", "some_file.c", 17);
    EXPECT_EQ(recorded_assert.calls, 1);
    EXPECT_EQ(recorded_assert.condition, "a < b");
    EXPECT_EQ(recorded_assert.function, "some_function");
    EXPECT_EQ(recorded_assert.file, "some_file.c");
    EXPECT_EQ(recorded_assert.line, 17);

    orrim_set_assert_function(nullptr);
    EXPECT_EQ(orrim_assert_function, default_handler);
}

TEST(FrameAssert, DefaultHandlerPrintsFlushesAndTraps) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*prepare)();
    };
    const Case cases[] = {
        {"as loaded", [] {}},
        {"restored by a null hook",
         [] {
             orrim_set_assert_function(&recording_assert);
             orrim_set_assert_function(nullptr);
         }},
        // The report goes to printf itself, never to the sink, at any level.
        {"with a replaced sink at level 0", [] { orrim_set_printf_function(&marker_sink); }},
        {"with a replaced sink at debug level",
         [] {
             orrim_set_printf_function(&marker_sink);
             orrim_log_level(ORRIM_LOG_LEVEL_DEBUG);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Runs in a child because the handler is expected to kill the process. The parent then
        // examines the signal and what was written before it.
        const ChildResult child = run_in_child([&c] {
            c.prepare();
            orrim_assert_function("packet_bytes > 0", "send_packet", "src/endpoint/send.cpp", 123);
            // Reached only if the handler returns. The child would then print this line and exit
            // with 0, and both expectations below would fail.
            std::printf("returned\n");
        });
        EXPECT_TRUE(killed_by_trap(child.status)) << "wait status " << child.status;
        // The child's stdout is fully buffered and a signal does not flush it, so the report
        // arrives only if the handler flushes before the trap. Output through the replaced sink
        // would start with "sink:".
        EXPECT_EQ(child.output,
                  "assert failed: ( packet_bytes > 0 ), function send_packet, file "
                  "src/endpoint/send.cpp, line 123\n");
    }
}

// ---------------------------------------------------------------------------
// Default allocation functions

TEST(FrameAllocate, DefaultsAreAMallocFreePairThatIgnoreTheContext) {
    int context_target = 0;
    // The last context is an arbitrary address that points to nothing usable, so code that
    // followed the pointer would most likely crash.
    void *const contexts[] = {nullptr, &context_target,
                              reinterpret_cast<void *>(static_cast<uintptr_t>(0xDEADBEEF))};
    for (void *context : contexts) {
        SCOPED_TRACE(testing::Message() << "context " << context);
        auto *block = static_cast<unsigned char *>(orrim_default_allocate_function(context, 4096));
        ASSERT_NE(block, nullptr);
        // Writes the whole block, so the sanitizers can report one that is shorter than requested.
        std::memset(block, 0x5A, 4096);
        EXPECT_EQ(block[4095], 0x5A);
        orrim_default_free_function(context, block);
    }

    // Interchangeable with malloc and free themselves; the sanitizers report a
    // mismatched pair.
    void *from_library = orrim_default_allocate_function(nullptr, 64);
    ASSERT_NE(from_library, nullptr);
    std::free(from_library);
    void *from_malloc = std::malloc(64);
    ASSERT_NE(from_malloc, nullptr);
    orrim_default_free_function(&context_target, from_malloc);

    // free(NULL) is harmless, so the default free is too.
    orrim_default_free_function(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Bounded string copy

// Two pages, the second inaccessible: bytes placed against the guard fault
// on any access past them.
class GuardedPage {
public:
    // Maps both pages as one region and then takes all access away from the second. If the mapping
    // fails, base_ stays null, ok() is false and the destructor has nothing to unmap.
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *mapped =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            base_ = static_cast<char *>(mapped);
            mprotect(base_ + page_, page_, PROT_NONE);
        }
    }
    ~GuardedPage() {
        if (base_ != nullptr) {
            munmap(base_, 2 * page_);
        }
    }
    // A copy would unmap the same pages a second time.
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    bool ok() const { return base_ != nullptr; }
    // Copies `bytes` (no NUL added) so that they end at the guard.
    char *against_guard(const std::string &bytes) {
        // `bytes` must fit into one page, or the start would fall before the mapping. An empty
        // string yields the guard address itself, where reading a single byte faults.
        char *start = guard() - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        return start;
    }
    // The first inaccessible byte, one past the end of the usable page. It is meaningful only
    // while ok() is true.
    char *guard() { return base_ + page_; }

private:
    size_t page_ = 0;
    char *base_ = nullptr;
};

TEST(FrameCopyString, ZeroFillsAndCopiesAtMostSizeMinusOne) {
    struct Case {
        const char *source;
        uint64_t size;
        std::string expected;  // all `size` bytes of the destination
    };
    // "endpoint" has 8 characters. Size 9 is the smallest that holds it whole, size 8 keeps 7 plus
    // the NUL, and size 16 leaves 8 bytes that must all be zero and not just the first of them.
    const Case cases[] = {
        {"endpoint", 16, std::string("endpoint") + std::string(8, '\0')},
        {"endpoint", 9, std::string("endpoint") + '\0'},
        {"endpoint", 8, std::string("endpoin") + '\0'},
        {"endpoint", 5, std::string("endp") + '\0'},
        {"endpoint", 1, std::string(1, '\0')},
        {"", 6, std::string(6, '\0')},
        {"a", 2, std::string("a") + '\0'},
    };
    constexpr unsigned char kUntouched = 0xA5;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.source + "\" into " + std::to_string(c.size));
        // Eight extra bytes with a known value follow the destination, so a write past `size` is
        // caught by the loop at the end.
        std::vector<char> dest(c.size + 8, static_cast<char>(kUntouched));
        orrim_copy_string(dest.data(), c.source, c.size);
        // Built with an explicit length, so the comparison includes the NUL bytes instead of
        // stopping at the first one.
        EXPECT_EQ(std::string(dest.data(), c.size), c.expected);
        for (size_t i = c.size; i < dest.size(); ++i) {
            EXPECT_EQ(static_cast<unsigned char>(dest[i]), kUntouched) << "byte " << i;
        }
    }
}

TEST(FrameCopyString, NeverReadsPastSizeMinusOneSourceBytes) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    // Each source ends at the guard, so reading one byte more faults: either
    // size - 1 bytes with no NUL, or a string whose NUL is the last byte.
    struct Case {
        std::string readable;
        uint64_t size;
        std::string expected;
    };
    // In the first row size - 1 = 4 bytes are readable and no NUL follows, so the copy must stop
    // by count without looking for one. In the second the NUL ends the reading after 3 bytes, and
    // 10 - 2 = 8 zeros follow. The explicit length 3 keeps that NUL in the string.
    const Case cases[] = {
        {"abcd", 5, std::string("abcd") + '\0'},
        {std::string("ab\0", 3), 10, std::string("ab") + std::string(8, '\0')},
        {"", 1, std::string(1, '\0')},  // size 1: the source is not read at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const char *source = page.against_guard(c.readable);
        // Filled with 'z', so zeros in the result must come from the copy itself.
        std::vector<char> dest(c.size, 'z');
        orrim_copy_string(dest.data(), source, c.size);
        EXPECT_EQ(std::string(dest.data(), dest.size()), c.expected);
    }
}

// Size 0 is a case of its own: there is no room even for the NUL, and size - 1 would wrap to the
// largest 64-bit value.
TEST(FrameCopyString, SizeZeroWritesNothing) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    // The destination is the inaccessible page: any write would fault.
    orrim_copy_string(page.guard(), "endpoint", 0);
    // Repeats the call on readable memory, where the unchanged letters can be checked directly.
    char dest[4] = {'w', 'x', 'y', 'z'};
    orrim_copy_string(dest, "endpoint", 0);
    EXPECT_EQ(std::string(dest, sizeof dest), "wxyz");
}

}  // namespace
