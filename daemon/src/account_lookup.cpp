#include "account_lookup.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <vector>

#include "bounded_step.h"

namespace account_lookup {

namespace {

// One step at a time: the modules a held step waits in are every look-up's.
const bounded::waits_on accounts{"the account database", {}};

// In the step's child: the account's entry, which `get` asks for into a
// buffer grown while it is too small, as "0 " and what `told` makes of it;
// the errno of a failure (ENOENT for an unknown account).
std::string entry_text(const std::function<int(passwd&, std::vector<char>&, passwd*&)>& get,
                       const std::function<std::string(const passwd&)>& told)
{
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = get(entry, buffer, found)) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr)
        return std::to_string(error != 0 ? error : ENOENT);
    return "0 " + told(entry);
}

// The step's text: "0" and its numbers (or a name), or the errno of a
// failure (ENOENT for an unknown account).
bool ask_text(const std::function<std::string()>& look, std::istringstream& in, std::error_code& ec)
{
    std::string text;
    if (!bounded::read_text(accounts, look, text, ec))
        return false;
    in.str(text);
    long long error = EIO;
    in >> error;
    if (!in || error != 0) {
        ec.assign(in && error > 0 && error < INT_MAX ? static_cast<int>(error) : EIO, std::generic_category());
        return false;
    }
    return true;
}

bool ask(const std::function<std::string()>& look, std::vector<long long>& numbers, std::error_code& ec)
{
    std::istringstream in;
    if (!ask_text(look, in, ec))
        return false;
    numbers.clear();
    for (long long number = 0; in >> number;)
        numbers.push_back(number);
    return true;
}

}  // namespace

bool id_of(const std::string& login, uid_t& uid, gid_t& gid, std::error_code& ec)
{
    // The database stops at the first NUL; the entry's name would not.
    if (login.empty() || login.size() >= LOGIN_NAME_MAX || login.find('\0') != std::string::npos) {
        ec.assign(ENOENT, std::generic_category());
        return false;
    }
    std::vector<long long> numbers;
    const bool found = ask(
        [&login] {
            return entry_text(
                [&login](passwd& entry, std::vector<char>& buffer, passwd*& found) {
                    return ::getpwnam_r(login.c_str(), &entry, buffer.data(), buffer.size(), &found);
                },
                [](const passwd& entry) { return std::to_string(entry.pw_uid) + " " + std::to_string(entry.pw_gid); });
        },
        numbers, ec);
    if (!found)
        return false;
    if (numbers.size() != 2) {
        ec.assign(EIO, std::generic_category());
        return false;
    }
    uid = static_cast<uid_t>(numbers[0]);
    gid = static_cast<gid_t>(numbers[1]);
    return true;
}

bool name_of(uid_t uid, std::string& login, std::error_code& ec)
{
    std::istringstream in;
    const bool found = ask_text(
        [uid] {
            return entry_text(
                [uid](passwd& entry, std::vector<char>& buffer, passwd*& found) {
                    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
                },
                [](const passwd& entry) { return std::string(entry.pw_name); });
        },
        in, ec);
    if (!found)
        return false;
    // The rest of the text, after the one space, is the name.
    in.get();
    std::getline(in, login, '\0');
    return true;
}

bool rights_of(uid_t uid, safe_files::account_rights& rights, std::error_code& ec)
{
    std::vector<long long> numbers;
    const bool found = ask(
        [uid] {
            safe_files::account_rights looked;
            std::error_code why;
            if (!safe_files::rights_of(uid, looked, why))
                return std::to_string(why.value() != 0 ? why.value() : EIO);
            std::string text = "0 " + std::to_string(looked.uid) + " " + std::to_string(looked.gid);
            for (const gid_t group : looked.groups)
                text += " " + std::to_string(group);
            return text;
        },
        numbers, ec);
    if (!found)
        return false;
    if (numbers.size() < 2) {
        ec.assign(EIO, std::generic_category());
        return false;
    }
    rights.uid = static_cast<uid_t>(numbers[0]);
    rights.gid = static_cast<gid_t>(numbers[1]);
    rights.groups.assign(numbers.begin() + 2, numbers.end());
    return true;
}

}  // namespace account_lookup
