#pragma once
// Symbols are hidden by default; everything a host or another library calls carries CORVANTIS_API.
#define CORVANTIS_API __attribute__((visibility("default")))
