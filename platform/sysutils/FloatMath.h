#pragma once

// Floating-point arithmetic with the errors raised as exceptions, as IEEE 754
// defines them and the x87 unit reports them: division of a finite nonzero value
// by zero (EZeroDivide), a finite result too large for the destination format
// (EOverflow), and invalid operations (EInvalidOp: 0/0, ∞/∞, 0×∞, a signaling
// NaN operand). Underflow and inexact results pass silently; results round to
// nearest. A quiet NaN operand gives a quiet NaN without an error, as in hardware;
// only an ordered comparison rejects it (CheckComparable, CheckedLess).
long double CheckedDivide(long double dividend, long double divisor);
long double CheckedMultiply(long double a, long double b);
double CheckedToDouble(long double value);
float CheckedToSingle(long double value);
// Raises EInvalidOp when either operand is not a number, as an ordered comparison does.
void CheckComparable(double a, double b);
// a < b, raising EInvalidOp when either operand is not a number.
bool CheckedLess(double a, double b);
