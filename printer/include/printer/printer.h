#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The console table of the command-line tools: rows of text cells framed by
// rules of "-", "|" between cells, headers centred and cells left-aligned.
// Column widths count characters, not bytes, so translated headers and
// non-Latin names line up; the printer only renders into a string and
// writes nothing itself.
//
//   printer<std::string, std::string> table({"Admin name", "UCC creation date"}, 1);
//   table.add_row("nadmin", "2026-01-02 03:04:05");
//   std::fputs(table.print().c_str(), stdout);
template <typename... Args>
class printer {
public:
    using row_type = std::tuple<Args...>;

    printer(std::vector<std::string>&& headers, int margin)
        : m_headers(std::move(headers)), m_column_count(sizeof...(Args)), m_margin(margin)
    {
        // Every caller passes a fixed list: a mismatch is a programming error.
        assert(m_headers.size() == m_column_count);
    }
    ~printer() = default;
    printer(const printer&) = default;
    printer(printer&&) noexcept = default;
    printer& operator=(const printer&) = default;
    printer& operator=(printer&&) noexcept = default;

    void add_row(Args... cells) { m_rows.emplace_back(std::move(cells)...); }

    std::string print()
    {
        std::ostringstream out;
        print(out);
        return out.str();
    }

    void print(std::ostream& out)
    {
        size_all_columns();
        std::int32_t width = 1;
        for (const std::int32_t column : m_column_sizes)
            width += column + 2 * m_margin + 1;

        print_line(out, width);
        out << '|';
        for (std::size_t i = 0; i < m_column_count; ++i) {
            const std::int32_t header = get_row_size(m_headers[i]);
            // An odd remainder of the centring goes to the right.
            const std::int32_t left = (m_column_sizes[i] - header) / 2 + m_margin;
            const std::int32_t right = m_column_sizes[i] + 2 * m_margin - header - left;
            print_gap(out, left);
            out << m_headers[i];
            print_gap(out, right);
            out << '|';
        }
        out << '\n';
        print_line(out, width);
        for (const row_type& row : m_rows)
            print_each_row(row, out);
        print_line(out, width);
    }

    // The display width of a text: its byte count when it is ASCII, else its
    // UTF-16 code units, so a character outside the Basic Multilingual Plane
    // counts 2. Text that is not valid UTF-8 counts its bytes; never throws.
    static std::int32_t get_row_size(const std::string& text);

    template <typename T>
    static std::int32_t get_data_size(const T& cell)
    {
        return get_row_size(cell_text(cell));
    }

private:
    template <typename T>
    static std::string cell_text(const T& cell)
    {
        if constexpr (std::is_convertible_v<const T&, std::string>) {
            return cell;
        } else {
            std::ostringstream out;
            out << cell;
            return out.str();
        }
    }

    // A run of spaces, written as one space widened to the run's length:
    // a run computed as 0 or less still prints one space.
    static void print_gap(std::ostream& out, std::int32_t run) { out << std::setw(run) << ' '; }

    static void print_line(std::ostream& out, std::int32_t width)
    {
        out << std::setfill('-') << std::setw(width) << "" << std::setfill(' ') << '\n';
    }

    void size_all_columns()
    {
        m_column_sizes.assign(m_column_count, 0);
        for (std::size_t i = 0; i < m_column_count; ++i)
            m_column_sizes[i] = get_row_size(m_headers[i]);
        for (const row_type& row : m_rows)
            size_each_row(row, m_column_sizes);
    }

    static void size_each_row(const row_type& row, std::vector<std::int32_t>& sizes)
    {
        std::size_t column = 0;
        std::apply(
            [&](const Args&... cells) {
                ((sizes[column] = std::max(sizes[column], get_data_size(cells)), ++column), ...);
            },
            row);
    }

    void print_each_row(const row_type& row, std::ostream& out) const
    {
        out << '|';
        std::size_t column = 0;
        std::apply([&](const Args&... cells) { ((print_cell(out, cell_text(cells), column++)), ...); }, row);
        out << '\n';
    }

    void print_cell(std::ostream& out, const std::string& text, std::size_t column) const
    {
        print_gap(out, m_margin);
        // The field is counted in bytes: multibyte text is padded by its
        // display width.
        const std::int32_t bytes = static_cast<std::int32_t>(text.size());
        out << std::left << std::setw(m_column_sizes[column] + bytes - get_row_size(text)) << text << std::right;
        print_gap(out, m_margin);
        out << '|';
    }

    std::vector<row_type> m_rows;
    std::vector<std::string> m_headers;
    std::vector<std::int32_t> m_column_sizes;
    std::size_t m_column_count;
    std::int32_t m_margin;
};

namespace printer_text {

// The width rule of get_row_size, kept out of the template.
std::int32_t display_width(const std::string& text);

}  // namespace printer_text

template <typename... Args>
std::int32_t printer<Args...>::get_row_size(const std::string& text)
{
    return printer_text::display_width(text);
}
