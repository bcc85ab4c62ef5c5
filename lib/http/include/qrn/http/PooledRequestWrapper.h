#pragma once

#include "qrn/http/RequestPool.h"
