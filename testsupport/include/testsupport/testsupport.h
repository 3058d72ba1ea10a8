// Everything the tests share.
#pragma once
#include "testsupport/otheruser.h"
#include "testsupport/process.h"
#include "testsupport/softhsm.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
