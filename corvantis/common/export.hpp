#pragma once
// corvantis/common/: the platform basics at the bottom of the source tree (export macro, JSON
// alias, exceptions, logging, text forms, hashing, exit hooks, redaction, program arguments).
// Every folder may use it; it uses nothing else of the project.
//
// Symbols are hidden by default; everything a host or another library calls carries CORVANTIS_API.
#define CORVANTIS_API __attribute__((visibility("default")))
