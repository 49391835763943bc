// The failures io reports: the updater's one root Exception, which the OS services throw too.
#pragma once

#include "platform/exception.h"
