// SCSI constants of the commands the bench and its tools send and answer:
// operation codes, status bytes, sense keys and additional sense codes, the
// layout of fixed-format sense data.
// One place for them; the disks, the workloads and the benchmarks use these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zsim::scsi {

// Operation codes.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kRead6 = 0x08;
constexpr uint8_t kWrite6 = 0x0A;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kVerify16 = 0x8F;
constexpr uint8_t kSynchronizeCache16 = 0x91;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReportLuns = 0xA0;
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kWrite12 = 0xAA;

constexpr uint8_t kServiceActionMask = 0x1F;
constexpr uint8_t kSaReadCapacity16 = 0x10;

// Status bytes.
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;

// Sense keys and additional sense codes.
constexpr uint8_t kKeyNoSense = 0x0;
constexpr uint8_t kKeyRecoveredError = 0x1;
constexpr uint8_t kKeyMediumError = 0x3;
constexpr uint8_t kKeyIllegalRequest = 0x5;
constexpr uint8_t kKeyDataProtect = 0x7;
constexpr uint8_t kAscNone = 0x00;
constexpr uint8_t kAscWriteError = 0x0C;
constexpr uint8_t kAscUnrecoveredReadError = 0x11;
constexpr uint8_t kAscRecoveredWithCorrection = 0x18;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscWriteProtected = 0x27;  // with ASCQ 07h: space allocation failed
constexpr uint8_t kAscqSpaceAllocationFailed = 0x07;
constexpr uint8_t kAscSavingNotSupported = 0x39;

// Fixed-format sense data.
constexpr size_t kFixedSenseLength = 18;
constexpr uint8_t kFixedSenseCurrent = 0x70;
constexpr uint8_t kFixedSenseAdditionalLength = kFixedSenseLength - 8;
constexpr size_t kSenseKeyByte = 2;
constexpr size_t kSenseAdditionalLengthByte = 7;
constexpr size_t kSenseAscByte = 12;
constexpr size_t kSenseAscqByte = 13;
constexpr uint8_t kSenseKeyMask = 0x0F;
constexpr uint8_t kSenseResponseCodeMask = 0x7C;  // 70h..73h: fixed or descriptor, current or deferred

}  // namespace zsim::scsi
