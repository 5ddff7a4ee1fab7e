#pragma once

#include <span>
#include <string>
#include <system_error>

// Error codes travel as std::error_code, each area in a category of its own.
//
// An operation that takes a std::error_code& sets it when it fails and never
// clears it, so a caller passes a cleared one and may run several steps on
// one code. A library whose operations stray from that (a failure that leaves
// no code, a code already set that counts as an earlier failure) says so in
// its own header.
namespace foundation {

// One row of a category's table: the value and its message as written in the
// source, which is also the key of its translation.
struct error_entry {
    int value;
    const char* message;
};

// An error category that is only a name and a table. Its message for 0 is
// "Success", for a listed value the listed message, for any other value
// "Unknown error: " and the number (so a code from a newer peer still reads
// sensibly); every message is translated. The category keeps the standard
// default_error_condition and equivalent, and adds no virtual function, so a
// category derived from it has the virtual operations of the standard one.
//
// A new category is a table and a constructor:
//
//     constexpr foundation::error_entry kMessages[] = {{0x4000, "..."}, ...};
//     my_category::my_category() : table_category("my area", kMessages) {}
//
// Name and table must outlive the category: string literals and a constexpr
// array at namespace scope do.
class table_category : public std::error_category {
public:
    constexpr table_category(const char* name, std::span<const error_entry> table) noexcept
        : m_name(name), m_table(table)
    {}

    const char* name() const noexcept final;
    std::string message(int value) const final;

private:
    const char* m_name;
    std::span<const error_entry> m_table;
};

}  // namespace foundation
