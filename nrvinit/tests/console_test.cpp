#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <thread>

#include "foundation/interrupt.h"
#include "nrvinit/console.h"
#include "support/terminal_child.h"

namespace {

// The answer and the terminal's modes once the question is over.
std::string ask()
{
    std::setlocale(LC_ALL, "C.UTF-8");
    const bool yes = confirm_or_not("Go on");
    termios mode{};
    tcgetattr(STDIN_FILENO, &mode);
    const bool canonical_and_echo = (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
    return std::string(yes ? "yes" : "no") + (canonical_and_echo ? "" : " modes left changed");
}

}  // namespace

TEST(ConfirmOrNot, YesKeysInAUtf8LocaleAndEverythingElseIsNo)
{
    struct {
        const char* key;
        const char* answer;
    } cases[] = {
        {"y", "yes"}, {"Y", "yes"}, {"\xd0\xb4", "yes"}, {"\xd0\x94", "yes"},
        {"\r", "no"}, {"n", "no"},  {"\xd0\xb5", "no"},  {"\xff", "no"},
    };
    for (const auto& c : cases) {
        const auto result = nrvtest::run_on_terminal(ask, {{"Go on? [y|N]: ", c.key}});
        ASSERT_TRUE(WIFEXITED(result.status)) << c.key;
        EXPECT_EQ(result.answer, c.answer) << c.key;
        EXPECT_EQ(result.shown.find("Aborted.") != std::string::npos, std::string(c.answer) == "no") << result.shown;
    }
}

TEST(ConfirmOrNot, EndOfInputWithoutATerminalIsNo)
{
    const auto result = nrvtest::run_on_pipe([] { return confirm_or_not("Go on") ? "yes" : "no"; }, "");
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(result.answer, "no");
}

// Under a guard, an ending signal ends the wait for the key: the question
// gives the terminal its modes back and says no without "Aborted.", and the
// signal stays recorded for the run to end of it. The signal comes from
// another thread, which holds it itself, so that it reaches the waiting one.
TEST(ConfirmOrNot, AnEndingSignalUnderAGuardEndsTheQuestion)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const auto result = nrvtest::run_on_terminal(
            [signal] {
                std::string answer;
                {
                    const interrupt::guard guard;
                    std::thread sender([signal] {
                        sigset_t held;
                        sigemptyset(&held);
                        for (const int s : {SIGINT, SIGTERM, SIGHUP})
                            sigaddset(&held, s);
                        pthread_sigmask(SIG_BLOCK, &held, nullptr);
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        ::kill(::getpid(), signal);
                    });
                    answer = ask();
                    sender.join();
                }
                return answer + ", signal " + std::to_string(interrupt::pending());
            },
            {{"Go on? [y|N]: ", ""}});
        ASSERT_TRUE(WIFEXITED(result.status)) << signal;
        EXPECT_EQ(result.answer, "no, signal " + std::to_string(signal));
        EXPECT_EQ(result.shown.find("Aborted."), std::string::npos) << result.shown;
    }
}
