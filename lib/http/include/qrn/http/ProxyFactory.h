#pragma once

#include "qrn/http/Proxy.h"
