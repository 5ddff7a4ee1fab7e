/*
 * Implements the secret holders: assign moves UTF-8 bytes into secret storage and wipes the
 * source. wide_secret converts bytes to wide text and always wipes its temporary narrow copy.
 */
#include "session_context.h"

#include <stdexcept>

#include "foundation/cast.h"

namespace nrvopen {

void secret_password::assign(std::string& utf8)
{
    m_utf8.assign(utf8.begin(), utf8.end());
    foundation::wipe(utf8);
}

wide_secret::wide_secret(const foundation::secret_bytes& utf8)
{
    // The conversion's own narrow copy holds the password too.
    std::string narrow(utf8.begin(), utf8.end());
    try {
        m_text = cast::to_wstring(narrow);
    } catch (const std::range_error&) {
        // A failed conversion leaves the text empty, which empty() reports as bytes that are not
        // UTF-8.
        foundation::wipe(m_text);
    }
    foundation::wipe(narrow);
}

wide_secret::~wide_secret()
{
    foundation::wipe(m_text);
}

}  // namespace nrvopen
