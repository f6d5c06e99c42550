#include "OsServices.h"

constinit const OsServiceTable* gOsServices = nullptr;

void InstallOsServices(const OsServiceTable* table) { gOsServices = table; }
