// Puts the main thread of a program into a single-threaded apartment before
// main runs, as a COM host does, and takes it out after main returns: linked
// into round_trip and into the tests that open plug-ins, which the library
// reaches through COM on Windows.
#include <objbase.h>

namespace {

struct MainApartment {
  MainApartment() : entered(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~MainApartment() {
    if (entered) CoUninitialize();
  }
  bool entered;
};

const MainApartment g_apartment;

}  // namespace
