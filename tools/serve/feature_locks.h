// Feature locks of one shared board. A client that locks a feature (a
// TLK_FEATURE_* group of services) holds it until it unlocks it or leaves;
// while it does, the services of that feature are refused to every other
// client. Which command belongs to which feature is the one table
// featureOfCommand() reads (documented in the README): the server decides
// from the command itself, not from what a client says it is.
//
// Threads: no lock of its own; its board guards it with the board's lock.
#pragma once

#include <cstdint>
#include <map>

#include "tlkcom.h"

namespace tlk::serve {

using ClientId = uint64_t;

// The feature of a packet's command; commands of no other feature (memory,
// target information, detection, line synchronisation, authentication, and
// any command the table does not know) are TLK_FEATURE_MEMORY.
int featureOfCommand(uint8_t command);

// TLK_FEATURE_MEMORY to TLK_FEATURE_PIPE, without the unused 4.
bool isFeature(int32_t feature);

class FeatureLocks final {
public:
  // TLK_S_OK when `client` now holds `feature` (also when it held it
  // before); TLK_E_FEATURE_LOCKED when another client holds it;
  // TLK_E_SERVER_BAD_PARAMETERS for a number that is no feature.
  TlkResult lock(ClientId client, int32_t feature);
  // TLK_S_OK when `client` no longer holds `feature` (also when it never
  // did); TLK_E_FEATURE_LOCKED when another client holds it.
  TlkResult unlock(ClientId client, int32_t feature);
  // TLK_S_OK when `client` may use `command` now: its feature is free or
  // its own; TLK_E_FEATURE_NOT_LOCKED while another client holds it.
  TlkResult admit(ClientId client, uint8_t command) const;
  // Releases every lock of `client`.
  void releaseAll(ClientId client);

  // feature -> holder
  const std::map<int, ClientId>& held() const { return m_holders; }

private:
  std::map<int, ClientId> m_holders;
};

}  // namespace tlk::serve
