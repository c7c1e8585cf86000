import type { Script } from '../types'

/** The call script the live call's tests run through: three spoken steps and one objection. */
export function threeStepScript(objectionTip: string | null = null): Script {
  return {
    id: 1,
    name: 'First call',
    purpose: 'first_call',
    description: '',
    language: 'en',
    active: true,
    usage_count: 0,
    success_rate: 0,
    steps: ['s1', 's2', 's3'].map((id) => ({ id, kind: 'say', title: id, say: `Line ${id}`, tip: null, expects: null, client_says: null })),
    objections: [{ id: 'o1', trigger: 'It is expensive', reply: 'It pays off.', tip: objectionTip }],
  }
}
