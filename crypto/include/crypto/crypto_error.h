#pragma once

#include <string>
#include <system_error>

#include "foundation/error_category.h"

// The codes of the "crypto" error category, in which every wrapper of the
// crypto service reports (running out of memory also comes as the standard
// not_enough_memory).
//
// A wrapper sets its code only when it fails and never clears it. Three
// false results are answers rather than failures and leave the code as it
// was: Randomizer::random given a null buffer, RandomChecker::check of a
// sequence that fails the test, and misc::get_random_vector when no draw
// passes.
enum class crypto_error {
    success = 0,
    initialize_error = 512,
    not_initialized = 513,
    encryptor_not_created = 514,
    encrypt_failure = 515,
    decrypt_failure = 516,
    import_key_material_error = 517,
    import_public_key_error = 518,
    export_container_error = 519,
    export_public_key_error = 520,
    export_key_material_error = 521,
    create_symmetric_algorithm_error = 522,
    create_encryptor_error = 523,
    create_random_algorithm_error = 524,
    generate_random_error = 525,
    set_iv_error = 526,
    set_private_parameter_error = 527,
    hash_initialize_error = 528,
    invalid_password = 529,
    iv_empty = 530,
    key_manager_not_initialized = 531,
    factory_not_initialized = 532,
    internal_structure_not_initialized = 533,
    random_check_failed = 534,
    sequence_empty = 535,
    invalid_container_structure = 536,
    undefined_encoding_length = 537,
    internal_error = 538,
};

class crypto_category : public foundation::table_category {
public:
    crypto_category();
};

// The one instance of the category, built on first use.
const std::error_category& make_crypto_category();

std::error_code make_error_code(crypto_error e);
std::error_condition make_error_condition(crypto_error e);

namespace std {
template <>
struct is_error_code_enum<crypto_error> : true_type {};
}  // namespace std
