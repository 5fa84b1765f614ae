#pragma once

#include <QPointF>

// Where values sit on a gauge: small pure functions shared by the gauges, their
// hands and the tests.

// A gauge's limiting of its main value: the lower bound is tested first, so a
// value below min (or not a number) gives min; otherwise above max gives max.
double LimitToRange(double value, double min, double max);

// The share of the scale from min to value, within [0, 1]; 0 when min == max.
double ScaleFraction(double value, double min, double max);

// Dial angles given as a gauge setting (MinAngle, MaxAngle) are in degrees
// counter-clockwise from three o'clock, so 90 is the top. The scale runs
// clockwise from MinAngle to MaxAngle; equal angles make it a full circle.
double DialSweep(double minAngle, double maxAngle); // in (0, 360]
bool DialIsFullCircle(double minAngle, double maxAngle);
// Angle of the scale's start, in degrees clockwise from the top, in (-180, 180].
double DialStartFromTop(double minAngle);
// Angle of a scale fraction, in degrees clockwise from the top. On a full circle
// the result is in [0, 360); on a partial scale it runs from the start angle on.
double DialAngleOfFraction(double fraction, double minAngle, double maxAngle);

// The point at `radius` from the centre in the direction `angleFromTop`
// (degrees clockwise from the top), in a y-down coordinate system.
QPointF DialPoint(double angleFromTop, double radius);

// Degrees clockwise from the top, put into [0, 360).
double NormalizedAngle(double angleFromTop);
