// The line settings of a serial device beyond its speed (data bits,
// parity, stop bits, flow control, the DTR and RTS lines), as the options
// --data-bits, --parity, --stop-bits, --flow, --dtr and --rts and the
// config file's keys of the same names give them, and the serial connect
// string that names a device by its path with them. Stateless.
#pragma once

#include <cstdint>
#include <string>

namespace tlk {

// Each setting in the library's spelling ("even", "1.5", "rtscts", "on"),
// empty when not given (the library's default then).
struct LineSettings {
  std::string dataBits;
  std::string parity;
  std::string stopBits;
  std::string flow;
  std::string dtr;
  std::string rts;

  bool any() const;
  // The first setting that is given, as an option ("--parity"), for
  // messages; empty when none is.
  std::string firstGivenOption() const;
  // Fills each setting that is empty here from `other`.
  void fillFrom(const LineSettings& other);
};

// Sets the setting named `key` (data-bits, parity, stop-bits, flow, dtr,
// rts) from `value`, which may be written as the library takes it (parity
// n/o/e/m/s too, dtr 1/0 too, any case). Returns false for a key that is
// none of these. Throws UsageError for a value it does not take, naming the
// option ("bad --parity 'x'") when `where` is empty, else the key after
// `where` ("FILE:3: bad parity 'x'").
bool setLineSetting(LineSettings& line, const std::string& key, const std::string& value, const std::string& where);

// "RS232;device=PATH;speed=N" and a key for each given setting. Throws
// UsageError for a path the connect string cannot carry (relative: make
// it absolute first, or with a ';').
std::wstring deviceConnectString(const std::string& path, uint32_t baud, const LineSettings& line);

}  // namespace tlk
