#pragma once
// The platform layer: the thin layer between the service and the operating
// system. Include the family header you need; this one brings them all.

#include "foundation/KelvorPortCaseProbe.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortDistro.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/KelvorPortScript.h"
#include "foundation/KelvorPortStubs.h"
#include "foundation/KelvorPortUsers.h"
#include "foundation/KelvorPortWellKnownDirs.h"
