// The router's configuration store library, exactly as the daemon calls it.
//
// On a router this is the platform's closed library and its header; this
// project builds a stand-in of its own (stand_in/stand_in.cc) with the same
// operations, object layouts and results, so that the daemon runs and is
// tested on any Linux host. Nothing else belongs here: the project's own
// store functions (namespace store) are in objects.h, registration.h,
// path.h, admin.h and administration.h, the stand-in's own in
// stand_in/stand_in.h.
//
// A get hands out an object owned by the store and returns 1; any other
// result is failure with nothing to release. Every get is matched by its free.
#pragma once

int DorvixGetObj_DDNSMorvaneLogin(void** object);
void DorvixFreeObj_DDNSMorvaneLogin(void* object);

int DorvixGetObj_DDNSMorvaneRegisterD(void** object);
void DorvixFreeObj_DDNSMorvaneRegisterD(void* object);
// Nonzero when stored, 0 when not.
int DorvixSetObj_DDNSMorvaneRegisterD(const void* object);

int DorvixGetObj_Wan_InternetPort_Status(void** object);
void DorvixFreeObj_Wan_InternetPort_Status(void* object);

// The scratch area is the caller's and is never read back.
int DorvixGetObj_SerialNumber(void* scratch, void** object);
void DorvixFreeObj_SerialNumber(void* object);

// Fills buffer with the firmware version text; writes nothing when the store
// holds none.
void Dorvix_Common_getFwVersion(char* buffer, int size);
