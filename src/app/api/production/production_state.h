#pragma once
// The managed state of the production commands: the pending data-cleanup
// ticket, the streaming requests, the open workspaces and the native
// processes, all behind one lock. The commands that own each map define its
// records; only the ticket is defined here.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/poison_mutex.h"
#include "value/result.h"

namespace qx {

// The one outstanding confirmation of the data cleanup.
struct CleanupTicket {
  std::string app_data_name;  // validated
  std::string confirm_token;  // 32 lowercase hexadecimal digits
  std::chrono::steady_clock::time_point created;
};

// Defined by the streaming requests and the native processes. Both are held
// by handle: a process's threads keep their record without the state lock.
struct StreamRegistration;
struct NativeProcess;

struct ProductionFields {
  ProductionFields();
  std::optional<CleanupTicket> pending_cleanup;
  std::unordered_map<std::string, std::shared_ptr<StreamRegistration>> streams;  // by request_id
  std::unordered_map<std::string, std::string> workspaces;                       // workspace_id to its root
  std::unordered_map<std::string, std::shared_ptr<NativeProcess>> processes;     // by process_id
};

// Created once per run and shared by handle (`std::shared_ptr`); the four
// fields are read and written only under `fields`' lock.
class ProductionState {
 public:
  ProductionState() = default;
  ProductionState(const ProductionState&) = delete;
  ProductionState& operator=(const ProductionState&) = delete;

  PoisonMutex<ProductionFields> fields;
};

using ProductionGuard = PoisonMutex<ProductionFields>::Guard;

inline constexpr std::string_view kProductionLockPoisoned = "Production desktop API state lock is poisoned";

// The lock, or kProductionLockPoisoned (holding nothing) once a holder left
// by an exception.
Result<ProductionGuard, std::string> lock_production_state(ProductionState& state);

// The 32 lowercase hexadecimal digits of a fresh random version-4 UUID (the
// hyphen-less form), from the kernel's random source.
Result<std::string, std::string> random_uuid_simple();

}  // namespace qx
