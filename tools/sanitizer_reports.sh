# Sourced by the sanitizer scripts: show_reports LOGS NAME prints the head of every report in
# the folder LOGS and their count, and fails when there is any.
show_reports() {
    local logs=$1 name=$2 count report
    count=$(find "$logs" -type f | wc -l)
    for report in "$logs"/*; do
        [ -f "$report" ] || continue
        echo "=== $report"
        head -60 "$report"
    done
    echo "$name: $count sanitizer reports"
    [ "$count" -eq 0 ]
}
