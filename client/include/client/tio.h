#pragma once

#include <string>

// Questions on the controlling terminal, one line each. Without a terminal
// the prompt goes to standard error and the answer comes from standard
// input. An answer holds at most 63 characters, without its newline; a read
// error or end of input gives the empty answer, which callers take as a
// missing answer. The password forms switch echo off and hold back Ctrl-C
// and Ctrl-Z until the answer is in; SIGTERM, SIGHUP and SIGQUIT, at their
// default action, end the read instead, and the process ends of them once
// echo is back (under an outer interrupt::guard the signal stays recorded
// for its run, and the answer is empty).
//
// A returned password is the caller's to wipe (foundation::wipe).
namespace tio {

std::string getpass(const char* prompt = nullptr);
// The answer when both answers are equal, else the empty string.
std::string getpass_confirm(const char* prompt = nullptr, const char* second_prompt = nullptr);
std::string getusername(const char* prompt = nullptr);

// The wide forms give the empty string for an answer that is not valid
// UTF-8. The C-string forms fall back to the default prompts on null; the
// std::string forms use their texts as they are.
std::wstring wgetpass(const char* prompt = nullptr);
std::wstring wgetpass(const std::string& prompt);
std::wstring wgetpassconfirm(const char* prompt = nullptr, const char* second_prompt = nullptr);
std::wstring wgetpassconfirm(const std::string& prompt, const std::string& second_prompt);

}  // namespace tio
