/*
 * Implements a table-driven std::error_category: a value is looked up in its table and the message
 * is translated, with zero meaning success.
 */
#include "foundation/error_category.h"

#include "foundation/i18n.h"

namespace foundation {

const char* table_category::name() const noexcept
{
    return m_name;
}

std::string table_category::message(int value) const
{
    if (value == 0)
        return tr("Success");
    for (const auto& entry : m_table)
        if (entry.value == value)
            return tr(entry.message);
    return unknown_error_message(value);
}

}  // namespace foundation
