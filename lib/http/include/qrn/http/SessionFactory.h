#pragma once

#include "qrn/http/Session.h"
