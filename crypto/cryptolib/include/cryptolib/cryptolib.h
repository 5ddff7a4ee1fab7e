#pragma once

// The cryptographic library: CryptoFactoryDef and the interfaces it hands out.
#include "cryptolib/exception.h"
#include "cryptolib/factory.h"
#include "cryptolib/interfaces.h"
#include "cryptolib/raw_memory.h"

// The rest of the system writes the interface names unqualified.
using cryptolib::AsymmetcricEncrypterBase;
using cryptolib::CryptoFactoryDef;
using cryptolib::DiffieHellmanBase;
using cryptolib::HashAlgorithmBase;
using cryptolib::RandomBase;
using cryptolib::RawMemoryDefault;
using cryptolib::SequenceCheckerBase;
using cryptolib::SymmetricAlgoritmBase;
using cryptolib::SymmetricEncrypter;
