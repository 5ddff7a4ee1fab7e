/*
 * Runs the tio prompts in a child process, either on a terminal or with standard input on a pipe,
 * through run_on_terminal and run_on_pipe. Each result carries the child's wait status, the answer
 * the child produced and what was shown on the other side. Every test first requires a clean exit,
 * then checks the answer and the shown text. The terminal tests cover echo, line length, an
 * interrupt typed at the prompt and password confirmation; the pipe tests cover line endings, end
 * of input and how the wide forms handle invalid UTF-8.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "client/tio.h"
#include "foundation/cast.h"
#include "support/terminal_child.h"

using nrvtest::run_on_pipe;
using nrvtest::run_on_terminal;

namespace {

// True only for a normal exit with status 0; a child killed by a signal fails this even if it
// printed the right answer.
bool exited_cleanly(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(TioTerminal, PasswordIsNotEchoedAndEchoComesBackOnANewLine)
{
    const auto result = run_on_terminal(
        [] {
            std::string password = tio::getpass("Secret: ");
            std::string name = tio::getusername("Name: ");
            return password + "|" + name;
        },
        {{"Secret: ", "hunter2\n"}, {"Name: ", "alice\n"}});
    ASSERT_TRUE(exited_cleanly(result.status)) << result.shown;
    EXPECT_EQ(result.answer, "hunter2|alice");
    // Only the prompts may appear: the password must not be echoed anywhere in what the terminal
    // showed.
    EXPECT_EQ(result.shown.find("hunter2"), std::string::npos) << result.shown;
    // The newline the program writes for the unechoed Enter puts the next
    // prompt on a line of its own; the name is echoed again.
    EXPECT_NE(result.shown.find("Secret: \r\nName: alice"), std::string::npos) << result.shown;
}

TEST(TioTerminal, LongLineIsCutAt63CharactersAndTheNewlineStillAppears)
{
    // 70 typed characters against a 63-character limit: the 7 extra are dropped, and the Enter
    // that ends the line still writes the newline.
    const std::string typed(70, 'x');
    const auto result = run_on_terminal([] { return tio::getpass("P: "); }, {{"P: ", typed + "\n"}});
    ASSERT_TRUE(exited_cleanly(result.status)) << result.shown;
    EXPECT_EQ(result.answer, std::string(63, 'x'));
    EXPECT_NE(result.shown.find("P: \r\n"), std::string::npos) << result.shown;
}

namespace {
// Written from the handler and read after getpass returns, both in the same child.
volatile sig_atomic_t interrupted = 0;
void note_interrupt(int)
{
    interrupted = 1;
}
}  // namespace

TEST(TioTerminal, CtrlCAtThePromptTakesEffectOnlyAfterTheAnswer)
{
    const auto result = run_on_terminal(
        [] {
            // Without SA_RESTART an interrupt delivered during the read would
            // end it early with an empty answer.
            struct sigaction action {};
            action.sa_handler = note_interrupt;
            sigaction(SIGINT, &action, nullptr);
            std::string answer = tio::getpass("P: ");
            return answer + (interrupted ? "|interrupted" : "|not interrupted");
        },
        {{"P: ", "\x03"}, {"", "typed after\n"}});
    ASSERT_TRUE(exited_cleanly(result.status)) << result.shown;
    // The read is not cut short: the whole typed line comes back, and the flag shows the signal
    // arrived.
    EXPECT_EQ(result.answer, "typed after|interrupted");
}

TEST(TioTerminal, ConfirmedPasswordComesBackOnlyWhenBothAnswersMatch)
{
    struct {
        const char* first;
        const char* second;
        const char* expected;
    } cases[] = {{"same\n", "same\n", "same"}, {"one\n", "other\n", ""}, {"\n", "\n", ""}};
    for (const auto& c : cases) {
        const auto result = run_on_terminal([] { return tio::getpass_confirm(); },
                                            {{"Password: ", c.first}, {"Confirm password: ", c.second}});
        ASSERT_TRUE(exited_cleanly(result.status)) << result.shown;
        EXPECT_EQ(result.answer, c.expected) << c.first;
    }
}

TEST(TioPipe, ReadsStandardInputAndPromptsOnStandardError)
{
    struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"whole line\n", "whole line"},
        {"last line without newline", "last line without newline"},
        {"", ""},
        {"  spaces stay  \nnext", "  spaces stay  "},
    };
    // Input that ends without a newline still returns its text, empty input returns empty, spaces
    // are kept and only the first line is read.
    for (const auto& c : cases) {
        const auto result = run_on_pipe([] { return tio::getusername(); }, c.input);
        ASSERT_TRUE(exited_cleanly(result.status));
        EXPECT_EQ(result.answer, c.expected) << c.input;
        // Only the default prompt reaches the other side; nothing that was read is echoed.
        EXPECT_EQ(result.shown, "Username: ");
    }
}

TEST(TioPipe, WideFormsGiveEmptyTextForInvalidUtf8)
{
    struct {
        const char* input;
        std::wstring expected;
    } cases[] = {
        {"\xd0\xb4\xd0\xb0\n", L"\u0434\u0430"},
        {"ab\xff\xfe\n", L""},
        {"\xc3\n", L""},
    };
    for (const auto& c : cases) {
        const auto single = run_on_pipe([] { return cast::to_string(tio::wgetpass(std::string("P: "))); }, c.input);
        ASSERT_TRUE(exited_cleanly(single.status));
        EXPECT_EQ(single.answer, cast::to_string(c.expected));
        EXPECT_EQ(single.shown, "P: ");

        // The same line is fed twice so both answers of the confirmation read it; the result must
        // equal the single read's result, empty included.
        const auto twice =
            run_on_pipe([] { return cast::to_string(tio::wgetpassconfirm()); }, std::string(c.input) + c.input);
        ASSERT_TRUE(exited_cleanly(twice.status));
        EXPECT_EQ(twice.answer, cast::to_string(c.expected));
        EXPECT_EQ(twice.shown, "Password: Confirm password: ");
    }
}
