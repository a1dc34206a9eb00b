// What only this project's stand-in for the platform's store library offers
// (stand_in.cc): writes of the objects the platform's firmware fills on a
// router, and the files it keeps them in, for its side of the store's
// administration (object_files.cc, store/administration.h) and the tests.
// Neither program calls any of it but through that administration.
//
// Each object kind is one fixed-size file in the store directory
// (path.h's store_path()), mode 0600 because the objects hold the account
// password and the client key. Writes are atomic and durable: a crash leaves
// the old object or the new one, never a torn one.
#pragma once

#include <cstddef>
#include <string>

namespace store {

// File names of the object kinds inside the store directory.
inline constexpr const char* kLoginName = "DDNSMorvaneLogin";
inline constexpr const char* kRegisterName = "DDNSMorvaneRegisterD";
inline constexpr const char* kWanStatusName = "Wan_InternetPort_Status";
inline constexpr const char* kSerialName = "SerialNumber";
inline constexpr const char* kFirmwareName = "FirmwareVersion";

std::string object_path(const char* name);

// Why a get of the object fails, in the system's words ("No such file or
// directory", "holds 12 bytes, not 280"); empty when it would succeed.
std::string read_failure(const char* name, std::size_t size);

// Why a set of an object of that size fails: tries what a write does (the
// directory, a new file in it, its bytes, its flush) on a scratch file that
// it removes again; empty when that succeeds.
std::string write_failure(std::size_t size);

}  // namespace store

// Nonzero when stored, 0 when not, as the registration's set.
int DorvixSetObj_DDNSMorvaneLogin(const void* object);
int DorvixSetObj_Wan_InternetPort_Status(const void* object);
int DorvixSetObj_SerialNumber(const void* object);
int Dorvix_Common_setFwVersion(const char* version);
