#!/usr/bin/perl
# usage: set-summary-times.pl PACKAGE.msi SECONDS
# Sets the package's creation and last-saved times (summary information,
# properties 12 and 13) to SECONDS since 1970, in place: wixl writes the
# clock's time there. Finds the one summary information property set in the
# file and changes only those two 8-byte values; the caller checks the result
# with msiinfo.
use strict;
use warnings;

my ($package, $seconds) = @ARGV;
die "usage: set-summary-times.pl PACKAGE.msi SECONDS\n" unless defined $seconds && $seconds =~ /^[0-9]+$/;
open(my $in, '<:raw', $package) or die "cannot read $package: $!\n";
my $bytes = do { local $/; <$in> };
close($in);

# The property set's header (28 bytes), then the FMTID of the summary
# information and the section's offset from the set's start.
my $fmtid = pack('H*', 'e0859ff2f94f6810ab9108002b27b3d9');
my $at = index($bytes, $fmtid);
die "$package has no summary information\n" if $at < 28;
die "$package has more than one summary information\n" if index($bytes, $fmtid, $at + 1) >= 0;
my $set = $at - 28;
die "$package: no property set before the summary information\n" unless substr($bytes, $set, 2) eq "\xFE\xFF";
my $section = $set + unpack('V', substr($bytes, $at + 16, 4));
my ($size, $count) = unpack('VV', substr($bytes, $section, 8));
die "$package: implausible summary information ($count properties)\n" if $count > 64 || $size > 4096;

# FILETIME: 100 ns intervals since 1601.
my $filetime = ($seconds + 11644473600) * 10000000;
my $value = pack('VV', $filetime % 4294967296, int($filetime / 4294967296));
my $set_count = 0;
for my $i (0 .. $count - 1) {
  my ($id, $offset) = unpack('VV', substr($bytes, $section + 8 + 8 * $i, 8));
  next unless $id == 12 || $id == 13;
  die "$package: property $id lies outside its section\n" if $offset < 8 + 8 * $count || $offset + 12 > $size;
  # Read where the stream's bytes run on in the file; make-msi.cmake reads
  # both times back through msiinfo, so a stream split across the file's
  # sectors fails there instead of passing with the clock's times.
  my $place = $section + $offset;
  die "$package: property $id is no time\n" unless unpack('V', substr($bytes, $place, 4)) == 64;  # VT_FILETIME
  substr($bytes, $place + 4, 8) = $value;
  $set_count++;
}
die "$package: the summary information holds no times\n" unless $set_count == 2;

open(my $out, '>:raw', $package) or die "cannot write $package: $!\n";
print $out $bytes;
close($out) or die "cannot write $package: $!\n";
print scalar(gmtime($seconds)), "\n";
