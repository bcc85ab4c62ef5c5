#pragma once

#include "qrn/http/RequestFactory.h"
