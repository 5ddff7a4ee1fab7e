#pragma once

// The cryptographic library: CryptoFactoryDef and the interfaces it hands out.
#include "cryptolib/exception.h"
#include "cryptolib/factory.h"
#include "cryptolib/in_process.h"
#include "cryptolib/interfaces.h"
#include "cryptolib/raw_memory.h"
