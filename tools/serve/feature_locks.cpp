// See feature_locks.h.
#include "feature_locks.h"

namespace tlk::serve {
namespace {

struct CommandFeature {
  uint8_t command;
  int feature;
};

// Commands in both framings, by the feature their services belong to.
constexpr CommandFeature kCommandFeatures[] = {
    // scope: legacy setup (16- and 32-bit addresses) and read; V4 oscilloscope setup and read
    {0x08, TLK_FEATURE_SCOPE}, {0x0A, TLK_FEATURE_SCOPE}, {0xC5, TLK_FEATURE_SCOPE},
    {0x26, TLK_FEATURE_SCOPE}, {0x27, TLK_FEATURE_SCOPE},
    // recorder: legacy setup, start, stop, state, buffer (16/32-bit); V4 setup and control
    {0x09, TLK_FEATURE_RECORDER}, {0x0B, TLK_FEATURE_RECORDER}, {0xC1, TLK_FEATURE_RECORDER},
    {0xC2, TLK_FEATURE_RECORDER}, {0xC3, TLK_FEATURE_RECORDER}, {0xC4, TLK_FEATURE_RECORDER},
    {0xC9, TLK_FEATURE_RECORDER}, {0x24, TLK_FEATURE_RECORDER},
    // application commands: send, status, cancel, data; V4 send, status, data
    {0x10, TLK_FEATURE_APPCMD}, {0xC6, TLK_FEATURE_APPCMD}, {0xC7, TLK_FEATURE_APPCMD},
    {0xD3, TLK_FEATURE_APPCMD}, {0x30, TLK_FEATURE_APPCMD}, {0x31, TLK_FEATURE_APPCMD},
    {0x32, TLK_FEATURE_APPCMD},
    // SFIO: the two toggled frames and their polls (the flash programmer runs on it)
    {0x13, TLK_FEATURE_SFIO}, {0x14, TLK_FEATURE_SFIO}, {0xCA, TLK_FEATURE_SFIO},
    {0xCB, TLK_FEATURE_SFIO},
    // pipes: the exchange in both framings (the V4 pipe query 0x2F is information)
    {0x15, TLK_FEATURE_PIPE}, {0x28, TLK_FEATURE_PIPE},
};

}  // namespace

int featureOfCommand(uint8_t command) {
  for (const CommandFeature& row : kCommandFeatures)
    if (row.command == command) return row.feature;
  return TLK_FEATURE_MEMORY;
}

bool isFeature(int32_t feature) {
  return feature >= TLK_FEATURE_MEMORY && feature <= TLK_FEATURE_PIPE && feature != 4;
}

TlkResult FeatureLocks::lock(ClientId client, int32_t feature) {
  if (!isFeature(feature)) return TLK_E_SERVER_BAD_PARAMETERS;
  const auto it = m_holders.find(feature);
  if (it != m_holders.end() && it->second != client) return TLK_E_FEATURE_LOCKED;
  m_holders[feature] = client;
  return TLK_S_OK;
}

TlkResult FeatureLocks::unlock(ClientId client, int32_t feature) {
  if (!isFeature(feature)) return TLK_E_SERVER_BAD_PARAMETERS;
  const auto it = m_holders.find(feature);
  if (it == m_holders.end()) return TLK_S_OK;
  if (it->second != client) return TLK_E_FEATURE_LOCKED;
  m_holders.erase(it);
  return TLK_S_OK;
}

TlkResult FeatureLocks::admit(ClientId client, uint8_t command) const {
  const auto it = m_holders.find(featureOfCommand(command));
  return it == m_holders.end() || it->second == client ? TLK_S_OK : TLK_E_FEATURE_NOT_LOCKED;
}

void FeatureLocks::releaseAll(ClientId client) {
  for (auto it = m_holders.begin(); it != m_holders.end();) {
    if (it->second == client)
      it = m_holders.erase(it);
    else
      ++it;
  }
}

}  // namespace tlk::serve
