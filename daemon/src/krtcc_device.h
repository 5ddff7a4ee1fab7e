#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/secret_key.h"
#include "foundation/error_category.h"
#include "foundation/secret.h"
#include "krtcc/krtcc_ioctl.h"

// The daemon's handle of one device of the encrypting driver: its index,
// the loop node it sits on and the two 32-byte keys. add() asks the driver
// through its control device to create "/dev/krtcc<N>", remove() to delete
// it. The keys live in wiped storage and are wiped by erase(), by a
// successful remove() and by the destructor.
//
// Operations set the code on failure and leave it as it was on success.
// Failures of the control device are errno values in the generic category;
// the handle's own refusals are krtcc_error values, and add() without keys
// is generic EINVAL.

enum class krtcc_error : int {
    success = 0,
    device_name_not_set = 0x4000,
    managed_device_not_set = 0x4001,
};

class krtcc_category : public foundation::table_category {
public:
    krtcc_category();
};

// The one instance of the "krtcc device" category, built on first use.
const std::error_category& make_krtcc_category();
std::error_code make_error_code(krtcc_error e);
std::error_condition make_error_condition(krtcc_error e);

namespace std {
template <>
struct is_error_code_enum<krtcc_error> : true_type {};
}  // namespace std

// The index in a node name "/dev/krtcc<N>": -1 for a name of ten characters
// or fewer, or whose rest is not a decimal number that fits an int.
int parse_device_number(std::string name);

class krtcc_device {
public:
    // The sector algorithm every device is added with: the image's header
    // names it as the current key's.
    static constexpr int32_t algorithm = calg_kuznechik;

    krtcc_device();
    krtcc_device(const krtcc_device&) = delete;
    krtcc_device& operator=(const krtcc_device&) = delete;
    ~krtcc_device();

    int32_t get_number() const { return m_number; }
    int32_t get_algorithm() const { return m_algorithm; }
    // "/dev/krtcc<N>", empty while the number is negative.
    std::string get_device_name() const;
    // Binds an unbound handle to a kept node name; false (and nothing
    // changed) when it is already bound, false with the number negative when
    // the name gives none.
    bool set_device_name(std::string name);

    void set_managed_device(const std::string& path);
    const std::string& get_managed_device() const { return m_managed_device; }

    // Both keys exactly 32 bytes, or false and the keys stay as they were.
    bool set_keys(const std::vector<unsigned char>& data, const std::vector<unsigned char>& imit);
    bool set_keys(secret_key&& data, secret_key&& imit);
    bool set_keys(const secret_key& data, const secret_key& imit);
    const foundation::secret_bytes& get_data_key() const { return m_data_key; }
    const foundation::secret_bytes& get_imit_key() const { return m_imit_key; }

    // Creates the driver's device over the managed device: 0x4001 without a
    // path, generic EINVAL without two 32-byte keys (neither opens the
    // control device). An unbound handle takes the index the driver chose.
    // A failure leaves the handle as it was.
    bool add(std::error_code& ec);
    // Deletes the driver's device: 0x4000 while unbound. Success unbinds the
    // handle, empties the path and wipes the keys; a failure changes nothing.
    bool remove(std::error_code& ec);
    // Zeroes each key that is set; the keys keep their length.
    void erase();
    // What a successful remove() leaves, for a REMOVE sent from another
    // process (a bounded step's child): unbound, no path, keys wiped.
    void forget();

    // The driver's ADD record for this handle, as add() sends it: zeroed,
    // then the number, the first 64 bytes of the path, and the algorithm and
    // keys when both keys are set. The caller wipes it.
    void fill_add_record(krtcc_ctl_add_ioctl_param& record) const;

private:
    int32_t m_number = -1;
    int32_t m_algorithm = algorithm;
    std::string m_managed_device;
    foundation::secret_bytes m_data_key;
    foundation::secret_bytes m_imit_key;
};

// Seams for the unit tests: opening the control device and the two control
// commands go through these. The programs keep the defaults (open, ioctl,
// close).
namespace krtcc_detail {
struct control_ops {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, unsigned long arg);
    int (*close)(int fd);
};
// Installs the stand-ins and returns the ones they replace.
control_ops set_control_ops(const control_ops& replacement);
control_ops default_control_ops();
}  // namespace krtcc_detail
