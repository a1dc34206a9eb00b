// The router's store library as an integrator's link sees it: the functions
// of store/dorvix.h and nothing more, each failing. The daemon linked
// against this alone (tests/CMakeLists.txt, PlatformSeam) shows that it
// calls nothing of the stand-in beyond that interface, so the firmware's
// library can take the stand-in's place at link time.
#include "store/dorvix.h"

int DorvixGetObj_DDNSMorvaneLogin(void** object) {
  *object = nullptr;
  return 0;
}
void DorvixFreeObj_DDNSMorvaneLogin(void*) {}

int DorvixGetObj_DDNSMorvaneRegisterD(void** object) {
  *object = nullptr;
  return 0;
}
void DorvixFreeObj_DDNSMorvaneRegisterD(void*) {}
int DorvixSetObj_DDNSMorvaneRegisterD(const void*) { return 0; }

int DorvixGetObj_Wan_InternetPort_Status(void** object) {
  *object = nullptr;
  return 0;
}
void DorvixFreeObj_Wan_InternetPort_Status(void*) {}

int DorvixGetObj_SerialNumber(void*, void** object) {
  *object = nullptr;
  return 0;
}
void DorvixFreeObj_SerialNumber(void*) {}

void Dorvix_Common_getFwVersion(char*, int) {}
