// An optional interface of a plug-in object inside the library: how large a
// V4 payload one exchange of the plug-in carries, when that is less than the
// plug-in channel's default (a plug-in that puts each packet into one serial
// frame carries at most 255 bytes). Asked with QueryInterface; a plug-in
// that does not answer it carries the default.
#ifndef TLK_PLUGINS_PLUGIN_FRAME_LIMIT_H
#define TLK_PLUGINS_PLUGIN_FRAME_LIMIT_H

#include <cstdint>

#include "tlkcom.h"

namespace tlk::plugins {

// {3C0E7A52-6B1D-4F0A-9E27-58C4D1A0B6E3}
constexpr TlkGuid kIidPluginFrameLimit = {
    0x3C0E7A52, 0x6B1D, 0x4F0A, {0x9E, 0x27, 0x58, 0xC4, 0xD1, 0xA0, 0xB6, 0xE3}};

struct IPluginFrameLimit;
struct IPluginFrameLimitVtbl {
  TlkResult(TLK_STDCALL* QueryInterface)(IPluginFrameLimit* self, const TlkGuid* iid, void** out);
  uint32_t(TLK_STDCALL* AddRef)(IPluginFrameLimit* self);
  uint32_t(TLK_STDCALL* Release)(IPluginFrameLimit* self);
  uint16_t(TLK_STDCALL* MaxV4Payload)(IPluginFrameLimit* self);
};
struct IPluginFrameLimit {
  const IPluginFrameLimitVtbl* lpVtbl;
};

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_PLUGIN_FRAME_LIMIT_H
