/*
 * Shows random characters from a 36-character alphabet on the console and records the time of each
 * matching keystroke in an Entropy estimator until its min-entropy estimate reaches the threshold.
 * A wrong key takes back the last accepted sample. The time stamps of a successful run become the
 * output bytes. Running out of input, or filling all 128 slots first, gives false.
 */
#include "nrvinit/biological.h"

#include <chrono>
#include <random>

#include "nrvinit/console.h"
#include "nrvinit/entropy.h"

namespace randgen {

namespace {

constexpr wchar_t alphabet[] = L"1234567890abcdefghijklmnopqrstuvwxyz";
// sizeof counts the terminating null, so one is taken off: 36 characters, picked as indices 0 to
// 35.
constexpr std::size_t alphabet_length = sizeof(alphabet) / sizeof(alphabet[0]) - 1;

// begin switches the terminal to key-by-key input without echo, and end restores echo and line
// input before closing.
class console_keys : public key_source {
public:
    void begin() override
    {
        m_console.open();
        m_console.unset_buffered_input();
        m_console.unset_echo();
    }
    void show(wchar_t c) override
    {
        m_console.write(c);
        m_console.flush();
    }
    wint_t read_key() override { return m_console.readw(); }
    void end() override
    {
        m_console.write('\n');
        m_console.flush();
        m_console.set_echo();
        m_console.set_buffered_input();
        m_console.close();
    }

private:
    console m_console;
};

std::uint64_t system_microseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

bool biological(std::vector<unsigned char>& out, key_source& keys, const microsecond_clock& now)
{
    std::random_device device("default");
    std::mt19937 engine(device());
    std::uniform_int_distribution<std::size_t> pick(0, alphabet_length - 1);
    Entropy<128> entropy(now);

    keys.begin();
    bool reached = false;
    for (;;) {
        const wchar_t shown = alphabet[pick(engine)];
        keys.show(shown);
        entropy.saveTime();
        const wint_t key = keys.read_key();
        // Without more input the collection could never end.
        if (key == WEOF)
            break;
        if (key == static_cast<wint_t>(shown)) {
            // A key more than ten seconds late is not added, and the character is shown again;
            // true means the threshold was reached.
            if (entropy.addWithTimeCheck()) {
                reached = true;
                break;
            }
            // With every slot filled and the threshold still not reached, no later sample can be
            // added.
            if (entropy.get_length() >= entropy.max_length())
                break;
        } else {
            // A wrong key removes the last accepted sample.
            entropy.minus();
        }
    }
    keys.end();
    if (!reached)
        return false;

    std::vector<unsigned char> bytes;
    bytes.reserve(entropy.get_length() * 8);
    for (std::size_t i = 0; i < entropy.get_length(); ++i) {
        for (int b = 0; b < 8; ++b)
            bytes.push_back(static_cast<unsigned char>(entropy.data()[i] >> (8 * b)));
    }
    out = std::move(bytes);
    return true;
}

bool biological(std::vector<unsigned char>& out)
{
    console_keys keys;
    return biological(out, keys, system_microseconds);
}

}  // namespace randgen
