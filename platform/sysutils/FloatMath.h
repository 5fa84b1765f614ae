#pragma once

// Floating-point arithmetic with the errors raised as exceptions: division by
// zero (EZeroDivide), overflow (EOverflow) and invalid operations (EInvalidOp).
// Underflow and inexact results pass silently; results round to nearest.
long double CheckedDivide(long double dividend, long double divisor);
long double CheckedMultiply(long double a, long double b);
double CheckedToDouble(long double value);
float CheckedToSingle(long double value);
// Raises EInvalidOp when either operand is not a number, as an ordered comparison does.
void CheckComparable(double a, double b);
