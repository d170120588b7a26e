#pragma once
// The pieces of a core start, one header per job, for the code that puts
// them together (the supervisor) and the tests that stand between them.
#include "core/core_environment.hpp"
#include "core/core_job.hpp"
#include "core/core_process.hpp"
#include "core/core_stderr.hpp"
#include "core/creation_attributes.hpp"
#include "core/protected_location.hpp"
#include "core/start_request.hpp"
#include "core/verified_core.hpp"
