#pragma once

// Lets screen readers read the channel bars' value and range.
void installAccessibility();
