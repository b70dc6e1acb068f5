// The plug-ins compiled into the library. They are enumerated before any
// registered plug-in and created without a Module. Each row names its class
// factory. The table lives with the remote-serial plug-in, which is built
// from the serial driver and the plug-in interface, so that neither of those
// floors includes the other.
#include "plugins/plugin_registry.h"
#include "transport/board_server/board_server_plugin.h"
#include "transport/remote_serial/remote_serial_plugin.h"

namespace tlk::plugins {
namespace {

const BuiltinPlugin kBuiltins[] = {
    {TLK_CLSID_REMOTE_SERIAL, L"Remote serial port (ser2net, TCP)", L"Tlk.RemoteSerial.1",
     &CreateRemoteSerialPlugin},
    {TLK_CLSID_BOARD_SERVER, L"Board shared by tlk serve (TCP)", L"Tlk.BoardServer.1",
     &CreateBoardServerPlugin},
};

}  // namespace

BuiltinPluginList DefaultBuiltinPlugins() {
  return BuiltinPluginList{kBuiltins, sizeof kBuiltins / sizeof kBuiltins[0]};
}

}  // namespace tlk::plugins
